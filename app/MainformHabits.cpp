// What a person expects of the window beyond its stored form: the keyboard
// places a call, screen readers can name the fields, and the title tells who
// is on the line.
#include "Unit1.h"

namespace {
// Between the program's name and the peer's address in the title.
const char* const kTitleSeparator = " \u2014 ";
} // namespace

void TMainform::Loaded()
{
    TForm::Loaded();
    storedCaption_ = Caption();
    // Enter in either field does what a click on Connect does; like a click,
    // nothing while the button is disabled (a call is up).
    auto enter = TNotifyEvent("ConnectOnEnter", [this](TObject*) {
        if (Connect->Enabled())
            Connect->Click();
    });
    Host->OnReturnPressed = enter;
    Port->OnReturnPressed = enter;
    Label1->SetFocusControl(Host);
    Label2->SetFocusControl(Port);
}

void TMainform::ShowLineTaken(TCustomWinSocket* Socket)
{
    const std::string address = Socket->RemoteAddress();
    SetCaption(address.empty() ? storedCaption_ : storedCaption_ + kTitleSeparator + address);
    // Calls are answered at once; a window behind others shows that one came.
    if (Socket != Client->Socket())
        RequestAttention();
}

void TMainform::ShowLineFree() { SetCaption(storedCaption_); }
