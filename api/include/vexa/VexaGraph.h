// A compiled network as the application loaded it.
#pragma once

#include <string>

#include "vexa/VexaApiExport.h"
#include "vexa/VexaTypes.h"

namespace vexa {

class VexaGraphImpl;
class VexaImplAccess;

// Made by the client when it loads a graph and filled with what the service
// reported; the application only reads it. Graph bytes read from a file are
// owned by the graph and freed with it; bytes given from memory stay the
// application's.
//
// Thread-safety: no lock. Filled before it is handed to the application,
// read-only afterwards. Not copyable.
class VEXA_API VexaGraph {
public:
    // An empty graph: no name, no data, every size and the id 0.
    VexaGraph();
    ~VexaGraph();

    VexaGraph(const VexaGraph&) = delete;
    VexaGraph& operator=(const VexaGraph&) = delete;

    std::string getName() const;
    // Empty for a graph loaded from memory.
    std::string getPath() const;
    // The service's graph id; 0 until the graph is loaded.
    unsigned long getId() const;
    const void* getData() const;
    unsigned long getDataSize() const;
    // Bytes of one input and one output buffer.
    unsigned long getInputSize() const;
    unsigned long getOutputSize() const;
    // Sum of the auxiliary part sizes whose bits are in `types`; 0 for none.
    unsigned long getAuxSize(VexaAuxInfoType types) const;

private:
    friend class VexaImplAccess;
    VexaGraphImpl* impl_;  // owned
};

}  // namespace vexa
