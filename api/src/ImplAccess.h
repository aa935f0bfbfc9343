// The library's way from a public class to its implementation object. Public
// classes befriend VexaImplAccess and expose nothing else of their insides.
#pragma once

#include "vexa/VexaBlob.h"
#include "vexa/VexaClient.h"
#include "vexa/VexaGraph.h"
#include "vexa/VexaInferData.h"
#include "vexa/VexaQuery.h"

namespace vexa {

// Every function returns the object's implementation, never null for a live
// object; the public object keeps owning it.
class VexaImplAccess {
public:
    static VexaBlobImpl* blob(const VexaBlob& blob) { return blob.impl_; }
    static VexaAuxBlobImpl* auxBlob(const VexaAuxBlob& blob) { return blob.auxImpl_; }
    static VexaGraphImpl* graph(const VexaGraph& graph) { return graph.impl_; }
    static VexaInferDataImpl* inferData(const VexaInferData& data) { return data.impl_; }
    static VexaClientImpl* client(const VexaClient& client) { return client.impl_; }
    // Shared with every copy of the query (or load status).
    static VexaQueryImpl* query(const VexaQuery& query) { return query.impl_.get(); }
    static VexaGraphLoadStatusImpl* loadStatus(const VexaGraphLoadStatus& status) { return status.impl_.get(); }
};

}  // namespace vexa
