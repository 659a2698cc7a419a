#pragma once
// The application object and the form: the message loop, the standard error
// report, modal message boxes, and windows created from a stored form.
#include "gui/classes.h"

#include <functional>
#include <memory>
#include <string>

class QApplication;
class CursorBlinkTimeout;
class QWidget;
class QCloseEvent;
class QMessageBox;

enum TCloseAction { caNone, caHide, caFree, caMinimize };
using TCloseEvent = TEvent<TObject*, TCloseAction&>;

// A window. Its values, components and handlers come from a stored form.
class TForm : public TComponent {
public:
    explicit TForm(TComponent* AOwner);
    ~TForm() override;

    // Reads the stored form Text into this form (components, values, loading),
    // then runs OnCreate. An exception from OnCreate goes to the standard error
    // report and creation goes on; an exception while reading goes to the caller.
    void CreateFromStoredForm(const std::string& Text);

    void Show();
    void Close();
    QWidget* Widget() const { return widget_; }

    std::string Caption() const;
    void SetCaption(const std::string& caption);
    // Asks the desktop to draw the user's eye to the window (its task-bar
    // entry flashes) when it is not the active window; nothing when it is.
    void RequestAttention();

    // Stored outer geometry.
    int Left = 0, Top = 0, Width = 0, Height = 0;
    std::string Color = "clBtnFace";
    std::string FontName = "MS Sans Serif";
    int FontHeight = -11;
    std::string FontCharset = "DEFAULT_CHARSET", FontColor = "clWindowText";
    TSetValue FontStyle;
    bool OldCreateOrder = false;
    int PixelsPerInch = 96, TextHeight = 13;
    TNotifyEvent OnCreate;
    TCloseEvent OnClose;

    void GetProps(std::vector<TPropInfo>& props) const override;
    void Loaded() override;

    // The close request of the window: OnClose decides, an exception keeps the
    // window open. Returns whether the window closes.
    bool CloseQuery();

private:
    void applyFont();
    void applyGeometry();
    QWidget* widget_;
};

class TApplication : public TComponent {
public:
    TApplication();
    ~TApplication() override;

    // Creates a form of class T owned by the application; the first becomes the
    // main form. An exception while reading its stored form leaves Ref unset.
    template <class T>
    void CreateForm(T*& Ref)
    {
        auto form = std::make_unique<T>(this);
        form->CreateFromStoredForm(T::StoredForm());
        Ref = form.release();
        if (!mainForm_)
            mainForm_ = Ref;
    }

    TForm* MainForm() const { return mainForm_; }
    // A form being destroyed stops being the main form.
    void FormDestroyed(TForm* form)
    {
        if (mainForm_ == form)
            mainForm_ = nullptr;
    }
    // Shows the main form and runs the message loop until it closes. After a
    // Terminate before it (a signal while a box of the start was open) the
    // form is not shown: its close handler runs and Run returns at once.
    void Run();
    // Ends the message loop. The boxes open now are dismissed as their OK
    // button would, so that a box of the start (before the loop runs, or
    // with the window not yet made) does not hold the end back.
    void Terminate();
    // Whether Terminate was called and no Run has ended since.
    bool Terminated() const { return terminated_; }

    // Runs one handler: an exception leaving it goes to the standard error report.
    void Dispatch(const std::function<void()>& handler);
    // The standard error report: a modal box with the exception's message.
    // A message whose box is still open is not shown a second time.
    // Details, when given, is a second line in plain words under the message.
    void ShowException(const std::exception& e, const std::string& Details = {});
    // A modal box with one OK button, no icon, centred on the screen, with
    // Details (if any) as a second, plain-words line under Text. Other events
    // go on being handled while it is open.
    void MessageBox(const std::string& Text, const std::string& Caption = {}, const std::string& Details = {});

    std::string Title = "Vocora";

    // Called when the process ends without returning from main (exit() from
    // inside Qt): destroys the forms, then Qt.
    void DestroyAtExit();

    // How long the text cursor blinks after the last input (10 s).
    CursorBlinkTimeout& CursorBlink() { return *blink_; }

private:
    std::unique_ptr<QApplication> qt_;
    std::unique_ptr<CursorBlinkTimeout> blink_;
    TForm* mainForm_ = nullptr;
    std::vector<std::string> showing_; // messages of the reports open now
    std::vector<QMessageBox*> boxes_;   // the boxes open now, innermost last
    bool terminated_ = false;
    int showBox(QMessageBox& box);
};

extern TApplication* Application;

// Work the platform starts as the application object is made, once the
// toolkit has started, so that it runs beside the making of the windows (the
// sound backend begins its connection to the sound server there, and the
// main window's recording finds it made). Begun before the toolkit's start,
// the two competed and the window was shown no sooner.
// Registered by the platform's parts while the program loads; each runs on
// the thread that makes the application object, once per object, and must
// not wait for anything.
void AddApplicationStartWork(void (*work)());

// Registers TForm and the standard controls with the stored-form reader.
void RegisterStandardClasses();
