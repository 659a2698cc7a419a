// Vocora: a spoken conversation between two computers over one TCP connection.
#include "CommandLine.h"
#include "StartFailure.h"
#include "Unit1.h"
#include "sound/config.h"
#include "gui/signalclose.h"

#include <QApplication>
#include <QIcon>


int main(int argc, char** argv)
{
    const TCommandLine line = ParseCommandLine(argc, argv);
    if (line.ExitCode)
        return *line.ExitCode;
    // The sound settings, once: the environment's, with the command line's
    // choices. Every device the program opens, and the early connection to
    // the sound server, use these.
    sound::Config sound = sound::ConfigFromEnvironment();
    if (line.BlockMs) {
        TMainform::BlockMs = *line.BlockMs;
        // The playback's start cushion suits the blocks; a cushion set in the
        // environment for a measurement is kept.
        sound.cushionMs = sound.cushionMs.value_or(LowDelayCushionMs(*line.BlockMs));
        sound.lowDelay = true;
    }
    sound::SetConfig(sound);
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
