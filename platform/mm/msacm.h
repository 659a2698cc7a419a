#pragma once
// The compression manager's conversion streams: synchronous only, one format
// pair per stream, served by whichever registered driver takes the pair.
//
// Threads: a stream is used by one thread at a time; different streams may be
// used from different threads. Every call asks the failure-injection seam
// with its own name first and returns what it says.
#include "mm/mmreg.h"

struct HACMSTREAM__;
struct HACMDRIVER__;
using HACMSTREAM = HACMSTREAM__*;
using HACMDRIVER = HACMDRIVER__*;

struct ACMSTREAMHEADER {
    DWORD cbStruct;
    DWORD fdwStatus;
    DWORD_PTR dwUser;
    uint8_t* pbSrc;
    DWORD cbSrcLength;
    DWORD cbSrcLengthUsed;
    DWORD_PTR dwSrcUser;
    uint8_t* pbDst;
    DWORD cbDstLength;
    DWORD cbDstLengthUsed;
    DWORD_PTR dwDstUser;
    DWORD dwReservedDriver[10];
};

constexpr DWORD ACM_STREAMOPENF_QUERY = 0x01;
constexpr DWORD ACM_STREAMOPENF_NONREALTIME = 0x04;
constexpr DWORD ACM_STREAMSIZEF_SOURCE = 0x00;
constexpr DWORD ACM_STREAMSIZEF_DESTINATION = 0x01;
constexpr DWORD ACM_STREAMCONVERTF_BLOCKALIGN = 0x04;
constexpr DWORD ACM_STREAMCONVERTF_START = 0x10;
constexpr DWORD ACM_STREAMCONVERTF_END = 0x20;
constexpr DWORD ACMSTREAMHEADER_STATUSF_DONE = 0x00010000;
constexpr DWORD ACMSTREAMHEADER_STATUSF_PREPARED = 0x00020000;

// Opens a stream from pwfxSrc to pwfxDst; with ACM_STREAMOPENF_QUERY only
// asks whether a driver serves the pair. *phas is written only on success.
// Returns 11 (null format, or null phas without query), 10 (a flag other than
// query and ACM_STREAMOPENF_NONREALTIME: asynchronous streams are not offered),
// 5 (had not null), 512 (a filter, or no driver serves the pair).
MMRESULT acmStreamOpen(HACMSTREAM* phas, HACMDRIVER had, const WAVEFORMATEX* pwfxSrc, const WAVEFORMATEX* pwfxDst,
                       const void* pwfltr, DWORD_PTR dwCallback, DWORD_PTR dwInstance, DWORD fdwOpen);
// With ACM_STREAMSIZEF_SOURCE: the destination bytes always enough for cbInput
// source bytes; with ACM_STREAMSIZEF_DESTINATION, the source bytes whose output fits in cbInput.
// Returns 5 (unknown handle), 11 (null output), 10 (other flags), 512 (no size).
MMRESULT acmStreamSize(HACMSTREAM has, DWORD cbInput, DWORD* pdwOutputBytes, DWORD fdwSize);
// Records the header's buffer lengths; later conversions may use less, never
// more. Returns 5, 11 (cbStruct too small, a null buffer), 10 (flags not 0).
MMRESULT acmStreamPrepareHeader(HACMSTREAM has, ACMSTREAMHEADER* pash, DWORD fdwPrepare);
// Converts cbSrcLength bytes; cbDstLengthUsed tells the valid output bytes.
// Returns 5, 11 (cbStruct too small, lengths beyond the prepared ones),
// 10 (flags other than BLOCKALIGN, START, END), 514 (header not prepared).
MMRESULT acmStreamConvert(HACMSTREAM has, ACMSTREAMHEADER* pash, DWORD fdwConvert);
// Returns 5, 10 (flags not 0). Sound held in the driver stays for the next call.
MMRESULT acmStreamReset(HACMSTREAM has, DWORD fdwReset);
// Returns 5, 11, 10 (flags not 0), 514 (header not prepared).
MMRESULT acmStreamUnprepareHeader(HACMSTREAM has, ACMSTREAMHEADER* pash, DWORD fdwUnprepare);
// Returns 10 (flags not 0), 5 (unknown handle). The handle is never given out again.
MMRESULT acmStreamClose(HACMSTREAM has, DWORD fdwClose);
