// The shared library as an application sees it: public headers only, the
// public classes exported, everything else hidden.
#include <dlfcn.h>

#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "vexa/VexaApi.h"

namespace {

// RTLD_DEFAULT searches the process's global scope, so a symbol is found only if some loaded
// object exports it.
bool isExported(const char* symbol) {
    return ::dlsym(RTLD_DEFAULT, symbol) != nullptr;
}

TEST(SharedLibraryTest, ExportsThePublicClassesOnly) {
    struct Case {
        const char* symbol;
        bool exported;
    } cases[] = {
        {"_ZN4vexa8VexaBlob8allocateEm", true},  // VexaBlob::allocate
        {"_ZNK4vexa11VexaAuxBlob10getAuxDataENS_15VexaAuxInfoTypeEPm", true},
        {"_ZN4vexa13makeInferDataEPNS_8VexaBlobES1_NS_15VexaAuxInfoTypeE", true},
        {"_ZN4vexa10VexaClient15checkInitStatusEv", true},
        {"_ZN4vexa12VexaBlobImpl10reallocateEm", false},                  // implementation
        {"_ZN4vexa12errorCodeMapEi", false},                              // library internal
        {"_ZN4vexa12ConfigParserD2Ev", false},                            // foundation code
        {"_ZN4vexa18vexaSendReqMessageEiRKNS_14VexaMsgReqBaseE", false},  // framing
        {"ion_alloc_only", true},                                         // from libion, not from us
    };
    for (const Case& c : cases) {
        // The streamed symbol names the failing case.
        EXPECT_EQ(isExported(c.symbol), c.exported) << c.symbol;
    }
    Dl_info info;
    // dladdr maps the symbol's address back to the object that holds it, so the next check can
    // name the library that exported it.
    ASSERT_NE(::dladdr(::dlsym(RTLD_DEFAULT, "_ZN4vexa8VexaBlob8allocateEm"), &info), 0);
    EXPECT_NE(std::string(info.dli_fname).find("libvexaapi.so.2"), std::string::npos) << info.dli_fname;
}

TEST(SharedLibraryTest, BlobsAndInferenceDataWorkThroughTheLibrary) {
    vexa::VexaBlob input;
    vexa::VexaBlob output;
    ASSERT_EQ(input.allocate(4096), 0);
    ASSERT_EQ(output.allocate(1024), 0);
    // The whole getSize() range is filled and the last byte, index 4095, is read back, checking
    // the allocation covers all 4096 bytes.
    std::memset(input.getData(), 0x5a, input.getSize());
    EXPECT_EQ(static_cast<const unsigned char*>(input.getData())[4095], 0x5a);

    std::shared_ptr<vexa::VexaInferData> data =
        vexa::makeInferData(&input, &output, vexa::AUX_TYPE_TIMETAKEN | vexa::AUX_TYPE_THERMAL);
    EXPECT_EQ(data->getInputBlob(), &input);
    ASSERT_NE(data->getAuxInfoBlob(), nullptr);
    // Freshly made inference data is expected to report an all-ones task handle and success before
    // any inference ran.
    EXPECT_EQ(data->getTaskHandle(), ~0ul);
    EXPECT_EQ(data->getInferStatusCode(), vexa::VEXA_API_SUCCESS);

    vexa::VexaGraph graph;
    // A default-constructed graph is expected to carry id 0.
    EXPECT_EQ(graph.getId(), 0u);
}

}  // namespace
