#pragma once
// Waveform input and output devices. Every call returns an MMRESULT, 0 for
// success; the codes each call can return are listed beside it. Every call
// first asks the failure-injection seam with its own name ("waveOutWrite").
//
// Threads: every call is made from the thread that owns the component (the GUI
// thread). Devices hand finished buffers back by posting MM_WIM_DATA or
// MM_WOM_DONE to the hidden window given at open, with the header's address as
// LParam and the device handle as WParam, one message per buffer, in queue order.
#include "gui/hwnd.h"
#include "mm/mmreg.h"

// One buffer exchanged with a device. The data block is allocated apart.
struct WAVEHDR {
    char* lpData;
    DWORD dwBufferLength;
    DWORD dwBytesRecorded;
    DWORD_PTR dwUser;
    DWORD dwFlags;
    DWORD dwLoops;
    WAVEHDR* lpNext; // the device's
    DWORD_PTR reserved; // the device's
};
using PWaveHdr = WAVEHDR*;

constexpr DWORD WHDR_DONE = 0x01;     // the device has finished with the buffer
constexpr DWORD WHDR_PREPARED = 0x02; // prepared for the device
constexpr DWORD WHDR_INQUEUE = 0x10;  // queued at the device

struct HWAVEIN__;
struct HWAVEOUT__;
using HWAVEIN = HWAVEIN__*;
using HWAVEOUT = HWAVEOUT__*;

constexpr UINT WAVE_MAPPER = 0xFFFFFFFFu;
constexpr DWORD CALLBACK_WINDOW = 0x00010000;
constexpr DWORD WAVE_MAPPED = 0x0004;

constexpr UINT MM_WOM_OPEN = 0x3BB;
constexpr UINT MM_WOM_CLOSE = 0x3BC;
constexpr UINT MM_WOM_DONE = 0x3BD;
constexpr UINT MM_WIM_OPEN = 0x3BE;
constexpr UINT MM_WIM_CLOSE = 0x3BF;
constexpr UINT MM_WIM_DATA = 0x3C0;

// Input. Buffers are filled in the order queued; each comes back with
// dwBytesRecorded set. Reset stops recording and hands every queued buffer back.
//
// waveInOpen: uDeviceID is WAVE_MAPPER or 0; fdwOpen holds CALLBACK_WINDOW (or
// no callback) and WAVE_MAPPED, which a format other than PCM needs. *phwi is
// written only on success. Returns 11 (null phwi or pwfx), 10 (another flag
// or callback type), 2 (another device), 32 (a format the device cannot
// record), 6 (no sound backend, or its device cannot be opened).
MMRESULT waveInOpen(HWAVEIN* phwi, UINT uDeviceID, const WAVEFORMATEX* pwfx, DWORD_PTR dwCallback,
                    DWORD_PTR dwInstance, DWORD fdwOpen);
// Prepare and unprepare: 5 (unknown handle), 11 (null header, cbwh too small,
// prepare of a header without data), 33 (the header is queued).
MMRESULT waveInPrepareHeader(HWAVEIN hwi, WAVEHDR* pwh, UINT cbwh);
MMRESULT waveInUnprepareHeader(HWAVEIN hwi, WAVEHDR* pwh, UINT cbwh);
// 5, 11 as above; 34 (not prepared), 33 (already queued).
MMRESULT waveInAddBuffer(HWAVEIN hwi, WAVEHDR* pwh, UINT cbwh);
// Start and reset: 5 (unknown handle).
MMRESULT waveInStart(HWAVEIN hwi);
MMRESULT waveInReset(HWAVEIN hwi);
// 5 (unknown handle), 33 (buffers still queued: reset first). The handle is
// never given out again.
MMRESULT waveInClose(HWAVEIN hwi);

// Output. Write returns at once; buffers play back to back in the order
// written. A compressed format opened through WAVE_MAPPED is decoded on the way.
//
// waveOutOpen: as waveInOpen; besides PCM only MPEG Layer-3 through WAVE_MAPPED
// is played (32 otherwise).
MMRESULT waveOutOpen(HWAVEOUT* phwo, UINT uDeviceID, const WAVEFORMATEX* pwfx, DWORD_PTR dwCallback,
                     DWORD_PTR dwInstance, DWORD fdwOpen);
// As waveInPrepareHeader / waveInUnprepareHeader.
MMRESULT waveOutPrepareHeader(HWAVEOUT hwo, WAVEHDR* pwh, UINT cbwh);
MMRESULT waveOutUnprepareHeader(HWAVEOUT hwo, WAVEHDR* pwh, UINT cbwh);
// As waveInAddBuffer: 5, 11, 34 (not prepared), 33 (already queued).
MMRESULT waveOutWrite(HWAVEOUT hwo, WAVEHDR* pwh, UINT cbwh);
// 5 (unknown handle).
MMRESULT waveOutReset(HWAVEOUT hwo);
// As waveInClose.
MMRESULT waveOutClose(HWAVEOUT hwo);
