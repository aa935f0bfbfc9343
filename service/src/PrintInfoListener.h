// Components that write periodic lines to the log register one of these with
// the info printer.
#pragma once

namespace vexa {

class PrintInfoListener {
public:
    // Runs on the info printer's periodic thread with the printer's lock
    // held: must not register or unregister listeners, and should be quick.
    virtual void onPrintInfo() = 0;
    virtual ~PrintInfoListener() = default;
};

}  // namespace vexa
