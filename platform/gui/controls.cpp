/*
 * Wraps Qt widgets as components whose state can be stored in a form and read back. Each
 * constructor creates its widget and hands it to TControl, which parents it to the owning form's
 * window and keeps it in a guarded pointer that turns null when Qt deletes the widget first.
 * Captions and texts live in the widget alone, while the position is also kept in the control. Qt
 * signals lead to the control's events through Application->Dispatch.
 */
#include "gui/controls.h"

#include "gui/forms.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace {
// An owner that is null or not a form gives null, and the widget then stays without a parent.
QWidget* parentWidget(TComponent* owner)
{
    auto* form = dynamic_cast<TForm*>(owner);
    return form ? form->Widget() : nullptr;
}
} // namespace

TControl::TControl(TComponent* AOwner, QWidget* widget) : TComponent(AOwner), widget_(widget)
{
    if (QWidget* parent = parentWidget(AOwner))
        widget_->setParent(parent);
}

TControl::~TControl()
{
    delete widget_.data(); // already gone when the form's window went first
}

void TControl::SetBounds(int left, int top, int width, int height)
{
    // The numbers are kept even when the widget is gone, so the getters and the stored form don't
    // depend on it. BoundsChanged runs last and finds both the fields and the widget updated.
    left_ = left;
    top_ = top;
    width_ = width;
    height_ = height;
    if (widget_)
        widget_->setGeometry(left, top, width, height);
    BoundsChanged();
}

bool TControl::Enabled() const { return widget_ && widget_->isEnabled(); }

void TControl::SetEnabled(bool enabled)
{
    if (widget_)
        widget_->setEnabled(enabled);
}

void TControl::GetProps(std::vector<TPropInfo>& props) const
{
    TComponent::GetProps(props);
    // Each setter changes one number and passes the other three on as they are. A form with Left =
    // 10 and Top = 20 on a new control gives SetBounds(10, 0, 0, 0), then SetBounds(10, 20, 0, 0).
    props.push_back(IntProp<TControl>("Left", [](auto& c) { return c.left_; },
                                      [](auto& c, int64_t v) { c.SetBounds(int(v), c.top_, c.width_, c.height_); }));
    props.push_back(IntProp<TControl>("Top", [](auto& c) { return c.top_; },
                                      [](auto& c, int64_t v) { c.SetBounds(c.left_, int(v), c.width_, c.height_); }));
    props.push_back(IntProp<TControl>("Width", [](auto& c) { return c.width_; },
                                      [](auto& c, int64_t v) { c.SetBounds(c.left_, c.top_, int(v), c.height_); }));
    props.push_back(IntProp<TControl>("Height", [](auto& c) { return c.height_; },
                                      [](auto& c, int64_t v) { c.SetBounds(c.left_, c.top_, c.width_, int(v)); }));
    // True is the default and isn't stored, so only a disabled control gets an Enabled line.
    props.push_back(BoolProp<TControl>("Enabled", [](auto& c) { return c.Enabled(); },
                                       [](auto& c, bool v) { c.SetEnabled(v); }, true));
}

namespace {
// Tab order is stored for the controls that take focus only.
TPropInfo tabOrderProp()
{
    return {"TabOrder",
            [](TComponent& c, const TValue& v, TReader&) {
                if (!std::holds_alternative<int64_t>(v))
                    throw EReadError("Invalid property value for TabOrder");
                static_cast<TControl&>(c).TabOrder = int(std::get<int64_t>(v));
            },
            [](const TComponent& c) -> std::optional<TValue> {
                const int order = static_cast<const TControl&>(c).TabOrder;
                // A negative order, such as the initial -1, is left out of the form; 0 is stored.
                return order < 0 ? std::nullopt : std::optional<TValue>(int64_t{order});
            }};
}
} // namespace

TLabel::TLabel(TComponent* AOwner) : TControl(AOwner, new QLabel) {}

QLabel* TLabel::label() const { return static_cast<QLabel*>(Widget()); }

std::string TLabel::Caption() const { return label() ? label()->text().toStdString() : std::string(); }

void TLabel::SetCaption(const std::string& caption)
{
    if (!label())
        return;
    label()->setText(QString::fromStdString(caption));
    AdjustSize();
}

void TLabel::SetAutoSize(bool autoSize)
{
    autoSize_ = autoSize;
    AdjustSize();
}

void TLabel::AdjustSize()
{
    if (!autoSize_ || !label())
        return;
    const QSize fit = label()->sizeHint();
    SetBounds(Left(), Top(), fit.width(), fit.height());
}

void TLabel::SetFocusControl(TControl* Control)
{
    if (!label() || !Control || !Control->Widget())
        return;
    label()->setBuddy(Control->Widget());
    // For the caption "&Port:" the name becomes "Port". It is taken once, here, so a later
    // SetCaption doesn't change it.
    QString name = label()->text().remove(QLatin1Char('&')).trimmed();
    if (name.endsWith(QLatin1Char(':')))
        name.chop(1);
    Control->Widget()->setAccessibleName(name.trimmed());
}

void TLabel::GetProps(std::vector<TPropInfo>& props) const
{
    TControl::GetProps(props);
    // Listed before Caption because the form is written in this order: a stored False must take
    // effect before the caption is set, or the caption would refit the label and lose the stored
    // width and height.
    props.push_back(BoolProp<TLabel>("AutoSize", [](auto& c) { return c.AutoSize(); },
                                     [](auto& c, bool v) { c.SetAutoSize(v); }, true));
    props.push_back(StrProp<TLabel>("Caption", [](auto& c) { return c.Caption(); },
                                    [](auto& c, const std::string& v) { c.SetCaption(v); }));
}

TEdit::TEdit(TComponent* AOwner) : TControl(AOwner, new QLineEdit)
{
    TabOrder = 0;
    // The handler is looked up at each press, so the owner may assign it after construction.
    QObject::connect(edit(), &QLineEdit::returnPressed, [this] {
        if (OnReturnPressed)
            Application->Dispatch([this] { OnReturnPressed(this); });
    });
}

QLineEdit* TEdit::edit() const { return static_cast<QLineEdit*>(Widget()); }

std::string TEdit::Text() const { return edit() ? edit()->text().toStdString() : std::string(); }

void TEdit::SetText(const std::string& text)
{
    if (edit())
        edit()->setText(QString::fromStdString(text));
}

void TEdit::GetProps(std::vector<TPropInfo>& props) const
{
    TControl::GetProps(props);
    props.push_back(tabOrderProp());
    props.push_back(StrProp<TEdit>("Text", [](auto& c) { return c.Text(); },
                                   [](auto& c, const std::string& v) { c.SetText(v); }));
}

TButton::TButton(TComponent* AOwner) : TControl(AOwner, new QPushButton)
{
    TabOrder = 0;
    QObject::connect(button(), &QPushButton::clicked, [this] { Click(); });
}

QPushButton* TButton::button() const { return static_cast<QPushButton*>(Widget()); }

std::string TButton::Caption() const { return button() ? button()->text().toStdString() : std::string(); }

void TButton::SetCaption(const std::string& caption)
{
    if (button())
        button()->setText(QString::fromStdString(caption));
}

void TButton::Click()
{
    if (OnClick)
        Application->Dispatch([this] { OnClick(this); });
}

void TButton::GetProps(std::vector<TPropInfo>& props) const
{
    TControl::GetProps(props);
    props.push_back(StrProp<TButton>("Caption", [](auto& c) { return c.Caption(); },
                                     [](auto& c, const std::string& v) { c.SetCaption(v); }));
    props.push_back(tabOrderProp());
    // Stored as the method's name. On reading, the root must have published a method of that name
    // holding a TNotifyEvent, or EReadError is thrown.
    props.push_back(EventProp<TButton, TNotifyEvent>("OnClick", &TButton::OnClick));
}
