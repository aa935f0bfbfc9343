#include "service/src/StatusChangeOperation.h"

namespace vexa {

StatusChangeRequest::StatusChangeRequest(StatusChangeRequestType type, GraphPtr graph, GraphPlacementConfig config)
    : type_(type), graph_(std::move(graph)), config_(std::move(config)) {}

StatusChangeRequest::StatusChangeRequest(StatusChangeRequestType type, WorkThreadPtr worker)
    : type_(type), worker_(std::move(worker)) {}

StatusChangeOperation::StatusChangeOperation() : debugProcess(false) {}

void StatusChangeOperation::execute() {
    preOperation();
    operation();
    postOperation();
}

bool StatusChangeOperation::isOperation(const VexaGraph*, StatusChangeRequestType) const { return false; }

// PLACEHOLDER bodies below: replaced by the real implementation.
std::shared_ptr<LoadGraphOperation> LoadGraphOperation::create(GraphPtr, WorkThreadPtr, int) { return nullptr; }
void LoadGraphOperation::wait() {}
bool LoadGraphOperation::isOperation(const VexaGraph*, StatusChangeRequestType) const { return false; }
void LoadGraphOperation::operation() {}
std::shared_ptr<UnloadGraphOperation> UnloadGraphOperation::create(GraphPtr, WorkThreadPtr, bool) { return nullptr; }
void UnloadGraphOperation::wait() {}
bool UnloadGraphOperation::isOperation(const VexaGraph*, StatusChangeRequestType) const { return false; }
void UnloadGraphOperation::operation() {}
std::shared_ptr<PlugoutWorkerOperation> PlugoutWorkerOperation::create(WorkThreadPtr, RemoveWorkerDone) {
    return nullptr;
}
void PlugoutWorkerOperation::wait() {}
void PlugoutWorkerOperation::operation() {}
bool PlugoutWorkerOperation::GraphOrder::operator()(const GraphPtr& a, const GraphPtr& b) const { return a < b; }

}  // namespace vexa
