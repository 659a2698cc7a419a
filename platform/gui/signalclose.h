#pragma once
// SIGTERM, SIGINT and SIGHUP (a desktop session ending, Ctrl+C) close the main
// form as its close button does: its close handler runs and the program ends
// the ordinary way. The signal handler only writes a byte to a pipe; the close
// runs from the event loop. A further signal while that form is still there
// (its close was refused, or a box keeps a nested loop running) ends the
// message loop outright.
//
// Call once, on the GUI thread, once the application object exists.
void CloseMainFormOnSignals();
