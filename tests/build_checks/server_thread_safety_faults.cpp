// Touches of the server's shared state that the analysis must refuse: each
// FAULT, compiled alone, is an error; without FAULT the file compiles.
#include "server_state.h"

namespace stunc_server {

bool TouchUnderTheLock(Shared& shared, const BindingContext& context, const TransactionId& id) {
  const Hold hold(shared.faults_mutex);
  const Hold other(*context.faults_mutex);
  return shared.sources.among_first(Endpoint{}, 1) && context.transactions->first_time(id);
}

#if FAULT == 1
/* A fault table of all workers, without its lock. */
bool Fault(Shared& shared) { return shared.sources.among_first(Endpoint{}, 1); }
#elif FAULT == 2
/* The same table reached through a worker's context. */
bool Fault(const BindingContext& context, const TransactionId& id) { return context.transactions->first_time(id); }
#endif

}  // namespace stunc_server
