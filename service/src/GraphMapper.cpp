#include "service/src/GraphMapper.h"

namespace vexa {

// PLACEHOLDER bodies: replaced by the real implementation.
struct GraphMapper::Impl {};
GraphMapper::GraphMapper() : impl(new Impl) {}
GraphMapper::~GraphMapper() { delete impl; }
void GraphMapper::setMaxGraphNumPerDevice(int) {}
void GraphMapper::setMaxPendingTaskNum(int) {}
void GraphMapper::setMaxPendingCycle(int) {}
bool GraphMapper::addDevice(WorkerKey, unsigned, std::string) { return false; }
bool GraphMapper::removeDevice(WorkerKey) { return false; }
bool GraphMapper::addGraph(GraphKey, unsigned, unsigned, std::string) { return false; }
bool GraphMapper::removeGraph(GraphKey) { return false; }
bool GraphMapper::updateGraph(GraphKey, float, unsigned, unsigned) { return false; }
bool GraphMapper::mapGraph() { return false; }
const GraphMapper::MapperResult& GraphMapper::getGraphMapperResult() const { return m_mapperResult; }
std::unordered_map<GraphMapper::GraphKey, bool> GraphMapper::getGraphPendingState() { return {}; }
void GraphMapper::printAll() {}

}  // namespace vexa
