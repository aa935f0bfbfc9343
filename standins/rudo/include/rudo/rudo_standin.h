/* Test controls of the device-access stand-in (rudo/rudo_vexa.h). They exist
 * only in the stand-in; product code never calls them. Thread-safe.
 *
 * Simulated bus (off unless VEXA_SIM_BUS names a file; the service's
 * simulated device monitor follows the same file, see utils/DeviceMonitor.h):
 * the file lists the devices present, one name a line; a missing file lists
 * none. A device not listed cannot be opened (RD_DEVICE_NOT_FOUND), nor reset
 * by id. An open handle of a device that left notices it at its next call:
 * from then on every call on it, its graphs and fifos fails with
 * RD_DEVICE_NOT_FOUND (close and destroy still succeed), and the device can
 * be opened anew once it is listed again. A waiter notices within the common
 * time-out. With VEXA_SIM_BUS_REJOIN_MS also set, a hardware reset (by handle
 * or by id) takes the device off the bus and lists it again that many ms
 * later, as real hardware drops off and re-enumerates; the stand-in rewrites
 * the file for that (a new file renamed over it). */
#ifndef VEXA_STANDIN_RUDO_STANDIN_H
#define VEXA_STANDIN_RUDO_STANDIN_H

#include <stdint.h>

#include "rudo/rudo_vexa.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Forgets every handle (blocked calls wake with RD_INVALID_HANDLE), every
 * failure rule and every global option, then reads the configuration again
 * (VEXA_RUDO_CONFIG or the defaults). 0, or -1 when the file was bad (there
 * are then no devices). */
RD_API int rdStandinReload(void);

/* Adds a failure rule, as a "fail" line of the configuration does: call is a
 * function name or "*", device NULL or "" for any, nth 0 for every matching
 * call. */
RD_API void rdStandinAddFailure(const char* call, const char* device, uint32_t nth, rdStatus_t status);
/* Adds the rule of a configuration "fail" line given without its first word
 * ("rdFifoReadElem every=37 status=-6"); 0, or -1 for a bad line. */
RD_API int rdStandinAddFailureLine(const char* line);
RD_API void rdStandinClearFailures(void);

/* Sets what the device's thermal options report; -1 for an unknown name. */
RD_API int rdStandinSetThermal(const char* device, float temperature, int32_t throttlingLevel);

/* Hardware resets of the device since the last reload (any of the three reset
 * calls); -1 for an unknown name. */
RD_API int rdStandinResetCount(const char* device);

/* The last value set for a global option; -1 when never set. */
RD_API int rdStandinGlobalOption(int option, int32_t* value);

/* Fills out with the result the stand-in computes for that input. */
RD_API void rdStandinExpectedOutput(const void* input, uint32_t inputSize, void* output, uint32_t outputSize);

#ifdef __cplusplus
}
#endif

#endif /* VEXA_STANDIN_RUDO_STANDIN_H */
