#pragma once
// SIGTERM, SIGINT and SIGHUP (a desktop session ending, Ctrl+C) close the main
// form as its close button does: its close handler runs and the program ends
// the ordinary way. The signal handler only writes a byte to a pipe; the close
// runs from the event loop. A further signal while that form is still there
// (its close was refused, or a box keeps a nested loop running) ends the
// message loop outright. Before the main form exists (it is being made, or
// making it failed and the report of that is up) a signal ends the program
// at once: the box open then is dismissed, and the form is never shown.
//
// Call on the GUI thread as soon as the application object exists: until
// then the signals keep their default action. Later calls do nothing.
void CloseMainFormOnSignals();
