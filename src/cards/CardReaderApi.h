#pragma once

// The C functions of the two card reader libraries, as this program calls them: the
// contact memory-card reader library and the contactless M1 reader library. Every
// argument is a 32-bit value or an address; texts are NUL-terminated ANSI byte strings.
// Results count as success when their low 16 bits are 0, except the handles returned by
// the two opening calls, which are valid when above 0.

#include <cstdint>

#if defined(_WIN32)
#define SHOPSHELL_CARDAPI __stdcall
#else
#define SHOPSHELL_CARDAPI
#endif

extern "C" {

// Contactless (M1) reader library.
using RfInitFn = int32_t SHOPSHELL_CARDAPI(int32_t port, int32_t baud);
using RfCardFn = int32_t SHOPSHELL_CARDAPI(int32_t handle, int32_t mode, uint32_t* serial);
using RfLoadKeyHexFn = int32_t SHOPSHELL_CARDAPI(int32_t handle, int32_t mode, int32_t sector,
                                                 const char* keyHex);
using RfAuthenticationFn = int32_t SHOPSHELL_CARDAPI(int32_t handle, int32_t mode, int32_t sector);
using RfReadHexFn = int32_t SHOPSHELL_CARDAPI(int32_t handle, int32_t block, char* hexOut);
using RfWriteHexFn = int32_t SHOPSHELL_CARDAPI(int32_t handle, int32_t block, const char* hexData);
using RfBeepFn = int32_t SHOPSHELL_CARDAPI(int32_t handle, int32_t time);
using RfHaltFn = int32_t SHOPSHELL_CARDAPI(int32_t handle);
using RfResetFn = int32_t SHOPSHELL_CARDAPI(int32_t handle, int32_t time);
using RfExitFn = int32_t SHOPSHELL_CARDAPI(int32_t handle);

// Contact memory-card reader library.
using AutoInitFn = int32_t SHOPSHELL_CARDAPI(int32_t port, int32_t baud);
using GetStatusFn = int32_t SHOPSHELL_CARDAPI(int32_t handle, int32_t* status);
using AscHexFn = int32_t SHOPSHELL_CARDAPI(const char* asc, unsigned char* hexOut, int32_t pairs);
using CmpDvscFn = int32_t SHOPSHELL_CARDAPI(int32_t handle, int32_t length,
                                            const unsigned char* psc);
using SwrDvscFn = int32_t SHOPSHELL_CARDAPI(int32_t handle, int32_t length,
                                            const unsigned char* psc);
using SwrEepromFn = int32_t SHOPSHELL_CARDAPI(int32_t handle, int32_t offset, int32_t length,
                                              const unsigned char* data);
using SrdEepromFn = int32_t SHOPSHELL_CARDAPI(int32_t handle, int32_t offset, int32_t length,
                                              unsigned char* dataOut);
using DvBeepFn = int32_t SHOPSHELL_CARDAPI(int32_t handle, int32_t time);
using IcExitFn = int32_t SHOPSHELL_CARDAPI(int32_t handle);

} // extern "C"

namespace shopshell {

// The functions of the contactless library, by their exported names.
struct RfFunctions
{
    RfInitFn* rf_init = nullptr;
    RfCardFn* rf_card = nullptr;
    RfLoadKeyHexFn* rf_load_key_hex = nullptr;
    RfAuthenticationFn* rf_authentication = nullptr;
    RfReadHexFn* rf_read_hex = nullptr;
    RfWriteHexFn* rf_write_hex = nullptr;
    RfBeepFn* rf_beep = nullptr;
    RfHaltFn* rf_halt = nullptr;
    RfResetFn* rf_reset = nullptr;
    RfExitFn* rf_exit = nullptr;

    bool complete() const
    {
        return rf_init && rf_card && rf_load_key_hex && rf_authentication && rf_read_hex &&
               rf_write_hex && rf_beep && rf_halt && rf_reset && rf_exit;
    }
};

// The functions of the contact library, by their exported names.
struct IcFunctions
{
    AutoInitFn* auto_init = nullptr;
    GetStatusFn* get_status = nullptr;
    AscHexFn* asc_hex = nullptr;
    CmpDvscFn* cmp_dvsc = nullptr;
    SwrDvscFn* swr_dvsc = nullptr;
    SwrEepromFn* swr_eeprom = nullptr;
    SrdEepromFn* srd_eeprom = nullptr;
    DvBeepFn* dv_beep = nullptr;
    IcExitFn* ic_exit = nullptr;

    bool complete() const
    {
        return auto_init && get_status && asc_hex && cmp_dvsc && swr_dvsc && swr_eeprom &&
               srd_eeprom && dv_beep && ic_exit;
    }
};

// Both tables: what every card operation calls.
struct CardReaders
{
    IcFunctions ic;
    RfFunctions rf;
};

} // namespace shopshell
