// Printing a loaded store: the dump of its blocks and records, and a raw dump
// of its words.
#pragma once

#include "kv_store.h"

#include <cstdio>

// The summary line, then per block its line and the lines of its records.
void kv_store_dump(kv_store *store, FILE *out);
// One line per record of the block, live and deleted, in block order.
void kv_block_dump(kv_block *block, FILE *out);
// Every 32-bit word of every block, eight to a line, a blank line after each block.
void kv_store_hexdump(kv_store *store, FILE *out);
void kv_block_hexdump(kv_block *block, FILE *out);
