"""One channel's recent samples: a ring of int32 samples with the minimum and maximum of each block of 64.

The blocks' minima and maxima are taken when first asked for (by a long span), in one call for all new
blocks, so that the reader thread only copies samples in. They let a view of many seconds be decimated from blocks instead of samples, without hiding a
peak: a block's minimum and maximum are exact. A recorded run is held the same way, in one ring that never
wraps. Every read copies out under the lock, so a reader thread may append while the server reads.
"""

import threading

import numpy as np

from ..features import envelope

BLOCK = 64


def _round_up(value, multiple):
    return -(-value // multiple) * multiple


class ChannelStore:
    def __init__(self, capacity):
        capacity = max(BLOCK, _round_up(int(capacity), BLOCK))
        self.capacity = capacity
        self._data = np.zeros(capacity, dtype=np.int32)
        blocks = capacity // BLOCK
        self._mins = np.zeros(blocks, dtype=np.int32)
        self._maxs = np.zeros(blocks, dtype=np.int32)
        self.total = 0  # samples appended since the start (the absolute index of the next one)
        self._summarised = 0  # blocks before this one have their minimum and maximum (taken when first asked)
        self._lock = threading.Lock()

    @classmethod
    def from_array(cls, samples):
        samples = np.asarray(samples, dtype=np.int32)
        store = cls(max(len(samples), 1))
        store.append(samples)
        return store

    def oldest(self):
        """Absolute index of the oldest sample still held."""
        return max(0, self.total - self.capacity)

    def append(self, samples):
        samples = np.asarray(samples, dtype=np.int32)
        with self._lock:
            if len(samples) > self.capacity:
                self.total += len(samples) - self.capacity
                samples = samples[-self.capacity:]
            start = self.total
            position = start % self.capacity
            first = min(len(samples), self.capacity - position)
            self._data[position:position + first] = samples[:first]
            self._data[:len(samples) - first] = samples[first:]
            self.total = start + len(samples)

    def _summarise(self, first_block, stop_block):
        """Minima and maxima of the complete blocks first_block .. stop_block - 1 (a block never wraps the ring)."""
        blocks = self.capacity // BLOCK
        first_block = max(first_block, stop_block - blocks)
        self._summarised = stop_block
        if stop_block <= first_block:
            return
        slot = first_block % blocks
        while first_block < stop_block:
            # Runs of blocks that do not wrap the ring: one envelope call each, one bucket per block.
            run = min(stop_block - first_block, blocks - slot)
            low, high = envelope(self._data[slot * BLOCK:(slot + run) * BLOCK], run)
            self._mins[slot:slot + run] = low
            self._maxs[slot:slot + run] = high
            first_block += run
            slot = 0

    def _clip(self, start, stop):
        return max(start, self.oldest()), min(stop, self.total)

    def samples(self, start, stop):
        """Copies of the samples start .. stop - 1 (absolute indices), clipped to what is held."""
        with self._lock:
            start, stop = self._clip(start, stop)
            if stop <= start:
                return np.empty(0, dtype=np.int32)
            a, b = start % self.capacity, stop % self.capacity
            if a < b:
                return self._data[a:b].copy()
            return np.concatenate([self._data[a:], self._data[:b]])

    def blocks(self, first_block, stop_block):
        """(mins, maxs) of the complete blocks first_block .. stop_block - 1 still held."""
        with self._lock:
            self._summarise(self._summarised, self.total // BLOCK)
            held_first = -(-self.oldest() // BLOCK)
            first_block = max(first_block, held_first)
            stop_block = min(stop_block, self.total // BLOCK)
            if stop_block <= first_block:
                empty = np.empty(0, dtype=np.int32)
                return empty, empty
            blocks = self.capacity // BLOCK
            a, b = first_block % blocks, stop_block % blocks
            if a < b:
                return self._mins[a:b].copy(), self._maxs[a:b].copy()
            return (np.concatenate([self._mins[a:], self._mins[:b]]),
                    np.concatenate([self._maxs[a:], self._maxs[:b]]))
