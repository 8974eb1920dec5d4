/*
 * Wraps the tree build and the area filter as void* thread entry points and hands each to
 * RunWorkers, whose result the caller gets unchanged; the filter phase reads the nodes the local
 * phase built.
 */
#include "engine/rank_worker.h"

#include "engine/area_filter.h"

namespace {

void* LocalPhase(void* arg)
{
    BuildAndMergeLocalTree(*static_cast<ThreadData*>(arg));
    return nullptr;
}

void* FilterPhase(void* arg)
{
    const ThreadData& data = *static_cast<const ThreadData*>(arg);
    MaxTreeAreaFilter(*data.run, data.thread, data.run->lambda);
    return nullptr;
}

}  // namespace

int RunLocalPhase(RunContext& run, ThreadData* thdata, int32_t n, WorkerStartFailure* failure)
{
    return RunWorkers(run, thdata, n, LocalPhase, failure);
}

int RunFilterPhase(RunContext& run, ThreadData* thdata, int32_t n, WorkerStartFailure* failure)
{
    return RunWorkers(run, thdata, n, FilterPhase, failure);
}
