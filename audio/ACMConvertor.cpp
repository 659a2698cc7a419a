/*
 * Converts sound one block at a time from FormatIn to FormatOut through an ACM stream. The size
 * and the real-time flag are set while inactive; activating then opens the stream, allocates both
 * buffers and prepares the one header that joins them. After that the caller fills the input
 * buffer, calls Convert and reads the output buffer. Failed ACM calls become exceptions through
 * CheckError, so opening and destruction each have their own clean-up path.
 */
#include "ACMConvertor.h"

#include "mmerror.h"

#include <cstring>

TACMConvertor::TACMConvertor(TComponent* AOwner)
    : TComponent(AOwner), FormatIn(DefaultConvertorFormat()), FormatOut(DefaultConvertorFormat())
{
}

TACMConvertor::~TACMConvertor()
{
    Destroying();
    if (!active_)
        return;
    // CloseStream throws when a call is refused, and an exception leaving a destructor would end
    // the program.
    try {
        CloseStream();
    } catch (...) {
        // Nobody is left to tell: give back what can be given back, ignoring
        // the results, so the stream and the buffers do not outlive us.
        if (headerPrepared_)
            acmStreamUnprepareHeader(streamHandle_, &streamHeader_, 0);
        acmStreamClose(streamHandle_, 0);
        streamHandle_ = nullptr;
        ReleaseBuffers();
        active_ = false;
    }
}

void TACMConvertor::CheckError(const char* Label, MMRESULT Code)
{
    if (Code != MMSYSERR_NOERROR)
        throw EACMConvertor(MMErrorMessage(TMMErrorTable::Convertor, Label, static_cast<int32_t>(Code)));
}

// Asking for the present state does nothing, so a second activation cannot open another stream
// over the first. If opening throws, active_ stays false.
void TACMConvertor::SetActive(bool Value)
{
    if (Value == active_)
        return;
    if (Value)
        OpenStream();
    else
        CloseStream();
}

// The buffers and the header are sized from this value at opening. A change while active would
// make InputBufferSize disagree with the memory that callers copy into.
void TACMConvertor::SetInputBufferSize(uint32_t Value)
{
    if (active_)
        throw EACMConvertor("You cannot change the buffer size while active.");
    inputBufferSize_ = Value;
}

// The flag is read only when the stream is opened, so it has to be chosen before that.
void TACMConvertor::SetUseRealTime(bool Value)
{
    if (active_)
        throw EACMConvertor("You cannot change the real time flag while active.");
    useRealTime_ = Value;
}

void TACMConvertor::OpenStream()
{
    const DWORD flags = useRealTime_ ? 0 : ACM_STREAMOPENF_NONREALTIME;
    const MMRESULT opened = acmStreamOpen(&streamHandle_, nullptr, &FormatIn.wfx, &FormatOut.wfx, nullptr, 0, 0, flags);
    // Checked outside the try block below: with no stream opened there is nothing for its handler
    // to close.
    if (opened != MMSYSERR_NOERROR)
        streamHandle_ = nullptr;
    CheckError("acmStreamOpen:", opened);
    try {
        // Asks how many output bytes a full input buffer can need; this has to come before the
        // output buffer is allocated.
        CheckError("acmStreamSize:", acmStreamSize(streamHandle_, inputBufferSize_, &bufferOutSize_, ACM_STREAMSIZEF_SOURCE));
        bufferIn_ = new uint8_t[inputBufferSize_];
        bufferOut_ = new uint8_t[bufferOutSize_];
        streamHeader_.cbStruct = sizeof(ACMSTREAMHEADER);
        streamHeader_.fdwStatus = 0;
        streamHeader_.dwUser = 0;
        streamHeader_.pbSrc = bufferIn_;
        streamHeader_.cbSrcLength = inputBufferSize_;
        streamHeader_.cbSrcLengthUsed = 0;
        streamHeader_.dwSrcUser = 0;
        streamHeader_.pbDst = bufferOut_;
        streamHeader_.cbDstLength = bufferOutSize_;
        streamHeader_.cbDstLengthUsed = 0;
        streamHeader_.dwDstUser = 0;
        // The last step that can throw. The handler therefore never meets a prepared header and
        // only frees the buffers and closes the stream.
        CheckError("acmStreamPrepareHeader:", acmStreamPrepareHeader(streamHandle_, &streamHeader_, 0));
    } catch (...) {
        // A failed opening leaves nothing behind: the stream it opened is closed.
        ReleaseBuffers();
        acmStreamClose(streamHandle_, 0);
        streamHandle_ = nullptr;
        throw;
    }
    headerPrepared_ = true;
    active_ = true;
}

// The order matters: the header is unprepared while the stream is open and its buffers exist, and
// the buffers are freed last. If a call throws, active_ stays true and closing can be tried again;
// headerPrepared_ keeps a finished first step from being repeated.
void TACMConvertor::CloseStream()
{
    if (headerPrepared_) {
        CheckError("acmStreamUnPrepareHeader:", acmStreamUnprepareHeader(streamHandle_, &streamHeader_, 0));
        headerPrepared_ = false;
    }
    CheckError("acmStreamClose:", acmStreamClose(streamHandle_, 0));
    streamHandle_ = nullptr;
    ReleaseBuffers();
    active_ = false;
}

// Nulling the pointers makes a repeated call harmless, also after an opening that allocated only
// one buffer.
void TACMConvertor::ReleaseBuffers()
{
    delete[] bufferIn_;
    bufferIn_ = nullptr;
    delete[] bufferOut_;
    bufferOut_ = nullptr;
}

// Converts the whole input buffer, since the source length in the header is fixed at opening.
// Returns how many bytes of the output buffer are valid; the next call overwrites them, so they
// must be used before that.
uint32_t TACMConvertor::Convert()
{
    // Inactive, the handle and the buffers refer to nothing.
    if (!active_)
        throw EACMConvertor("You cannot convert while the convertor is not active.");
    // Clears what the previous block left, so bytes beyond the returned length are zero unless the
    // conversion wrote them.
    std::memset(bufferOut_, 0, bufferOutSize_);
    CheckError("acmStreamConvert:", acmStreamConvert(streamHandle_, &streamHeader_, ACM_STREAMCONVERTF_BLOCKALIGN));
    CheckError("acmStreamReset", acmStreamReset(streamHandle_, 0));
    return streamHeader_.cbDstLengthUsed;
}

// Stored values go through the setters, so loading them into an active convertor throws just as a
// direct call would.
void TACMConvertor::GetProps(std::vector<TPropInfo>& props) const
{
    TComponent::GetProps(props);
    props.push_back(IntProp<TACMConvertor>("InputBufferSize", [](auto& c) { return c.InputBufferSize(); },
                                           [](auto& c, int64_t v) { c.SetInputBufferSize(uint32_t(v)); }));
    props.push_back(BoolProp<TACMConvertor>("UseRealTime", [](auto& c) { return c.UseRealTime(); },
                                            [](auto& c, bool v) { c.SetUseRealTime(v); }, false));
}

// Both formats are read straight into the fields that OpenStream uses, so a format loaded while
// active counts only from the next opening.
void TACMConvertor::DefineProperties(TFiler& Filer)
{
    TComponent::DefineProperties(Filer);
    Filer.DefineBinaryProperty(
        "ACMFormatIn", [this](TMemoryStream& s) { ReadFormatBlock(s, FormatIn); },
        [this](TMemoryStream& s) { WriteFormatBlock(s, FormatIn); }, true);
    Filer.DefineBinaryProperty(
        "ACMFormatOut", [this](TMemoryStream& s) { ReadFormatBlock(s, FormatOut); },
        [this](TMemoryStream& s) { WriteFormatBlock(s, FormatOut); }, true);
}
