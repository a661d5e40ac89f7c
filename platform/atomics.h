// Compare-exchange on a 32-bit word, in the manner of the Windows call: it
// returns the word's value before the call, and stores `exchange` only when
// that value equals `comparand`. The entry can be forced absent by tests, so
// that the code paths for a system without it can be run.
#pragma once

#include <cstdint>

using compare_exchange_fn = int32_t (*)(volatile int32_t *target, int32_t exchange, int32_t comparand);

compare_exchange_fn os_lookup_compare_exchange();  // NULL when forced absent
void os_test_force_compare_exchange_absent(bool absent);
