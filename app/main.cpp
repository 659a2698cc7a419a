// Vocora: a spoken conversation between two computers over one TCP connection.
#include "CommandLine.h"
#include "StartFailure.h"
#include "Unit1.h"
#include "signalclose.h"

#include <QApplication>
#include <QIcon>

#include <cstdlib>
#include <string>

int main(int argc, char** argv)
{
    const TCommandLine line = ParseCommandLine(argc, argv);
    if (line.ExitCode)
        return *line.ExitCode;
    if (line.BlockMs) {
        TMainform::BlockMs = *line.BlockMs;
        // The playback's start cushion and its low-delay handling come from
        // the sound settings, read from the environment at the first open; a
        // cushion set there for a measurement is kept.
        setenv("VOCORA_MPEG_CUSHION_MS", std::to_string(LowDelayCushionMs(*line.BlockMs)).c_str(), 0);
        setenv("VOCORA_LOW_DELAY", "1", 1);
    }
    TApplication app;
    // From here on a signal ends the program in order, also while a box of
    // the start is open.
    CloseMainFormOnSignals();
    QIcon icon;
    for (int px : {16, 32, 48, 64})
        icon.addFile(QStringLiteral(":/icons/%1x%1/org.vocora.Vocora.png").arg(px), QSize(px, px));
    QApplication::setWindowIcon(icon);
    QGuiApplication::setDesktopFileName(QStringLiteral("org.vocora.Vocora"));
    RegisterMainformClasses();
    try {
        Application->CreateForm(Mainform);
    } catch (const std::exception& e) {
        // Without its window (listening failed, for instance) the program
        // ends; a signal that dismissed the report asked for that end.
        ShowStartFailure(e);
        return Application->Terminated() ? 0 : 1;
    }
    CallWhenShown(*Mainform, line);
    Application->Run();
    return 0;
}
