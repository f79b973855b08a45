// Fuzz target for the reply path: one received datagram through the dispatcher into the NPI
// exchange callbacks and every reply printer. The datagram sits in a buffer of exactly its
// size, so any read past the received bytes is caught.
#include "npi.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

const NlMessageCallback kPrinters[] = {printIntResult, printHexResult, printLevelResult,
                                       printStatus,    printMacResult, printRxCounters,
                                       printRegValues};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 65536)
        return 0;
    for (NlMessageCallback printer : kPrinters) {
        uint8_t *buffer = static_cast<uint8_t *>(malloc(size > 0 ? size : 1));
        if (buffer == nullptr)
            return 0;
        memcpy(buffer, data, size);
        NlCallbacks *callbacks = nlCallbacksNew();
        int status = 1;
        nlCallbacksSetError(callbacks, npiErrorHandler, &status);
        nlCallbacksSet(callbacks, NL_CB_VALID, printer, nullptr);
        nlCallbacksSet(callbacks, NL_CB_FINISH, npiFinishHandler, &status);
        nlCallbacksSet(callbacks, NL_CB_ACK, npiAckHandler, &status);
        bool finished = false;
        (void)nlDispatchDatagram(callbacks, buffer, static_cast<int>(size), &finished);
        nlCallbacksRelease(callbacks);
        free(buffer);
    }
    return 0;
}
