// The stored-form reader on any text: it either reads the form or raises
// EReadError; nothing else may escape, crash or leak.
#include "audio_classes.h"
#include "gui/formfile.h"
#include "gui/forms.h"

#include <QApplication>

#include <cstdlib>
#include <string>

namespace {

// A form with no fields or handlers of its own: what a stored form names
// beyond the registered classes is refused.
class TFuzzForm : public TForm {
public:
    using TForm::TForm;
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static TApplication app;
    RegisterStandardClasses();
    RegisterAudioClasses();
    RegisterComponentClass<TFuzzForm>("TFuzzForm");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    TFuzzForm form(nullptr);
    try {
        TReader(form).ReadRootComponent(text);
    } catch (const EReadError&) {
    }
    return 0;
}
