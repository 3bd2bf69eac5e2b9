// The history engine's object store.
//
// Contract:
// - Sources, asked in this order for each object: trees decoded ahead from
//   the packs (packed_trees.h), our own pack reader (pack_reader.h), the
//   object database's backends read raw (tree_store.h), libgit2's lookup.
// - Whatever a source other than libgit2 gives is checked as strictly as
//   libgit2 checks it: its id recomputed with libgit2's own check
//   (git_odb_hash, collision-detecting SHA-1 in this build; codec.h), within
//   the pack bounds libgit2's patches hold too (bounds.h).
// - What a source cannot give cleanly (not there, unusual, damaged, past a
//   bound) is asked of the next one, silently; libgit2's answer, or its
//   error, is final. So a fault of a fast source never changes an answer:
//   the counts (counters.h) show which source served what.
// - When our sources may be used at all, and every store a query opens:
//   open.h.
// - No Node-API here: everything runs on worker threads as well.
#pragma once

#include "history/store/bounds.h"
#include "history/store/counters.h"
#include "history/store/open.h"
#include "history/store/pack_file.h"
#include "history/store/pack_reader.h"
#include "history/store/packed_trees.h"
#include "history/store/threads.h"
#include "history/store/tree_store.h"
