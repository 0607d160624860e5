"""Tuning constants and file-parameter defaults read by the compiled modules."""

# Hit-ratio probing of the LRU caches.
DISABLE_EVERY_CYCLES = 10
ENABLE_EVERY_CYCLES = 50
LOWEST_HIT_RATIO = 0.6
