// Stored forms: components created by class in stored order, values applied,
// binary blocks through DefineProperties, loading before OnCreate, and a form
// written and read back unchanged.
#include "box_watcher.h"
#include "gui/controls.h"
#include "gui/formfile.h"
#include "gui/forms.h"

#include <gtest/gtest.h>

#include <QPushButton>

namespace {

// Shared by TProbe::Loaded and the form's FormCreate handler, so one list shows the order in which
// they ran.
std::vector<std::string> journal;

// A component with an integer, a block and a loading step, as probes.
class TProbe : public TComponent {
public:
    using TComponent::TComponent;
    int64_t Value = 0;
    TBytes Block;
    // Remembers whether csLoading was set at the moment Value was assigned, which cannot be seen
    // once loading is over.
    bool LoadingWhenSet = false;
    void GetProps(std::vector<TPropInfo>& props) const override
    {
        // The inherited properties come first, and leaving them out would lose them for this
        // class.
        TComponent::GetProps(props);
        props.push_back(IntProp<TProbe>("Value", [](auto& p) { return p.Value; },
                                        [](auto& p, int64_t v) {
                                            p.Value = v;
                                            p.LoadingWhenSet = p.ComponentState() & csLoading;
                                        }));
    }
    void DefineProperties(TFiler& Filer) override
    {
        // One definition serves both directions: the first function takes the bytes read, the
        // second writes them. The last argument is false for an empty block, as in Second, which
        // has no Block in the stored text.
        Filer.DefineBinaryProperty(
            "Block", [this](TMemoryStream& s) { Block.assign(s.Bytes.begin(), s.Bytes.end()); },
            [this](TMemoryStream& s) { s.Write(Block.data(), Block.size()); }, !Block.empty());
    }
    void Loaded() override
    {
        TComponent::Loaded();
        journal.push_back("Loaded " + Name());
    }
};

class TProbeForm : public TForm {
public:
    // Names in the stored text are resolved against what is published here, so this has to happen
    // before the form is read. A component of another class leaves its field null through the
    // dynamic_cast. Second is left unpublished on purpose of reach: tests get at it through
    // Components(2).
    explicit TProbeForm(TComponent* owner) : TForm(owner)
    {
        PublishField("First", [this](TComponent* c) { First = dynamic_cast<TProbe*>(c); });
        PublishField("Go", [this](TComponent* c) { Go = dynamic_cast<TButton*>(c); });
        PublishMethod("FormCreate", TNotifyEvent("FormCreate", [](TObject*) { journal.push_back("FormCreate"); }));
        // Throws so that a test can follow an exception out of a click handler.
        PublishMethod("GoClick", TNotifyEvent("GoClick", [](TObject*) { throw Exception("click failed"); }));
    }
    static std::string StoredForm()
    {
        // The doubled quote in the caption stands for a single one, and the block is hex, so
        // 0102FF reads as the bytes 1, 2 and 255.
        return "object Probe: TProbeForm\n"
               "  Caption = 'It''s a probe'\n"
               "  OnCreate = FormCreate\n"
               "  object First: TProbe\n"
               "    Value = -7\n"
               "    Block = {\n"
               "      0102FF}\n"
               "  end\n"
               "  object Go: TButton\n"
               "    Left = 8\n"
               "    Top = 64\n"
               "    Width = 169\n"
               "    Height = 25\n"
               "    Caption = 'Go'\n"
               "    TabOrder = 2\n"
               "    OnClick = GoClick\n"
               "  end\n"
               "  object Second: TProbe\n"
               "    Value = 3\n"
               "  end\n"
               "end\n";
    }
    TProbe* First = nullptr;
    TButton* Go = nullptr;
};

struct FormTest : testing::Test {
    // Runs before each test. The journal outlives a single test and must start empty, and the
    // probe classes must be known by name before stored text can create them.
    void SetUp() override
    {
        journal.clear();
        RegisterComponentClass<TProbe>("TProbe");
        RegisterComponentClass<TProbeForm>("TProbeForm");
    }
};

} // namespace

TEST_F(FormTest, CreatesComponentsInStoredOrderAndLoadsThemBeforeOnCreate)
{
    TProbeForm* form = nullptr;
    Application->CreateForm(form);
    // CreateForm hands back a plain pointer, so the test takes ownership here and the form is
    // freed even when an assertion returns early.
    std::unique_ptr<TProbeForm> owned(form);
    ASSERT_EQ(form->ComponentCount(), 3);
    EXPECT_EQ(form->Components(0), form->First);
    EXPECT_EQ(form->Components(1), form->Go);
    EXPECT_EQ(form->Components(2)->Name(), "Second");
    EXPECT_EQ(form->Caption(), "It's a probe");
    EXPECT_EQ(form->First->Value, -7);
    // The setter ran while csLoading was set, so a component can tell a stored value from a later
    // change.
    EXPECT_TRUE(form->First->LoadingWhenSet);
    EXPECT_EQ(form->First->Block, (TBytes{1, 2, 0xFF}));
    EXPECT_EQ(form->Go->Widget()->geometry(), QRect(8, 64, 169, 25));
    // Both probes finish loading, in stored order, before the form's own handler runs, so OnCreate
    // may rely on complete components.
    EXPECT_EQ(journal, (std::vector<std::string>{"Loaded First", "Loaded Second", "FormCreate"}));
}

TEST_F(FormTest, AFormWrittenAndReadBackIsUnchanged)
{
    TProbeForm* form = nullptr;
    Application->CreateForm(form);
    std::unique_ptr<TProbeForm> owned(form);
    const std::string written = WriteComponentText(*form);

    TProbeForm again(nullptr);
    TReader(again).ReadRootComponent(written);
    // Comparing two written texts would miss a value that both writes leave out, so the block and
    // the event link are also checked directly.
    EXPECT_EQ(WriteComponentText(again), written);
    EXPECT_EQ(again.First->Block, form->First->Block);
    EXPECT_NE(written.find("OnClick = GoClick"), std::string::npos);
}

TEST_F(FormTest, TextThatDoesNotFitIsRefused)
{
    // The entries cover, in order, a root of another class, an unregistered class, an unknown
    // property, a value of the wrong type, an unknown method, a method of the wrong event type
    // (FormCreate is a TNotifyEvent, OnClose takes a TCloseEvent) and text that stops early.
    const std::string bad[] = {
        "object Probe: TOther\nend\n",
        "object Probe: TProbeForm\n  object X: TNoSuchClass\n  end\nend\n",
        "object Probe: TProbeForm\n  object X: TProbe\n    Nothing = 1\n  end\nend\n",
        "object Probe: TProbeForm\n  object X: TProbe\n    Value = 'text'\n  end\nend\n",
        "object Probe: TProbeForm\n  OnCreate = NoSuchMethod\nend\n",
        "object Probe: TProbeForm\n  OnClose = FormCreate\nend\n",
        "object Probe: TProbeForm\n  object X: TProbe\n",
        // The final end missing.
        "object Probe: TProbeForm\n",
        "object Probe: TProbeForm\n  object X: TProbe\n  end\n",
    };
    for (const auto& text : bad) {
        // A fresh form for each text, so what a refused one had already created cannot affect the
        // next.
        TProbeForm form(nullptr);
        EXPECT_THROW(TReader(form).ReadRootComponent(text), EReadError) << text;
    }
}

TEST_F(FormTest, AnExceptionInAClickHandlerIsReportedAndTheProgramGoesOn)
{
    TProbeForm* form = nullptr;
    Application->CreateForm(form);
    std::unique_ptr<TProbeForm> owned(form);
    BoxWatcher boxes;
    // Queued, so the click happens inside the event loop that WaitFor runs and the exception
    // leaves the handler there, not in the test body.
    QMetaObject::invokeMethod(form->Go->Widget(), "click", Qt::QueuedConnection);
    ASSERT_TRUE(WaitFor([&] { return boxes.texts.size() == 1; }));
    EXPECT_EQ(boxes.texts[0], "click failed");
    Pump(20);
    EXPECT_EQ(journal.back(), "FormCreate"); // nothing else ran, nothing crashed
}

// The close handler decides; one that raises is reported and the window stays.
TEST_F(FormTest, ACloseHandlerDecidesAndOneThatRaisesKeepsTheWindowOpen)
{
    // The handler may leave the action as it was given, change it to caNone or throw; closes and
    // boxes hold the visible outcome of each.
    const struct {
        const char* name;
        std::function<void(TCloseAction&)> handler;
        bool closes;
        size_t boxes;
    } cases[] = {
        {"closes", [](TCloseAction&) {}, true, 0},
        {"refuses", [](TCloseAction& a) { a = caNone; }, false, 0},
        {"raises", [](TCloseAction&) { throw Exception("cannot close now"); }, false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared inside the loop, so the count of boxes starts from zero for each case.
        BoxWatcher boxes;
        TForm form(nullptr);
        form.OnClose = TCloseEvent("Probe", [&](TObject*, TCloseAction& a) { c.handler(a); });
        form.Show();
        ASSERT_TRUE(form.Widget()->isVisible());
        form.Close();
        Pump(20);
        EXPECT_EQ(form.Widget()->isVisible(), !c.closes);
        ASSERT_EQ(boxes.texts.size(), c.boxes);
        if (c.boxes > 0) {
            EXPECT_EQ(boxes.texts[0], "cannot close now");
        }
    }
}

TEST(Components, OwnedComponentsGoWithTheirOwnerLastCreatedFirst)
{
    std::vector<std::string> gone;
    struct TTracked : TComponent {
        TTracked(TComponent* owner, std::vector<std::string>& log, std::string name) : TComponent(owner), log_(log)
        {
            SetName(name);
        }
        // The base part still exists while this body runs, so the name and state can be read. The
        // suffix tells a component freed by its owner from one deleted directly.
        ~TTracked() override { log_.push_back(Name() + (ComponentState() & csDestroying ? " destroying" : "")); }
        // Held by reference, so the list must outlive the components; gone is declared before they
        // are created.
        std::vector<std::string>& log_;
    };
    auto* owner = new TComponent(nullptr);
    new TTracked(owner, gone, "a");
    auto* b = new TTracked(owner, gone, "b");
    new TTracked(owner, gone, "c");
    delete b; // an owned component freed early leaves its owner's list
    EXPECT_EQ(owner->ComponentCount(), 2);
    delete owner;
    // b was deleted on its own and carries no suffix. The owner then frees the remaining two in
    // reverse order of creation, c before a.
    EXPECT_EQ(gone, (std::vector<std::string>{"b", "c destroying", "a destroying"}));
}
