#pragma once
// The lenient, non-recursive JSON scanner that builds a document tree.

namespace zavora {

class DataBuffer;
class LogBase;
class _zvJsonDoc;
class _zvJsonObject;

// Builds the tree of `doc` from `text`. It never reports a syntax error: it
// takes what it recognises and skips the rest, and nesting costs entries in
// two growable arrays, never stack.
//
// Range mode (target null): the document's top object is replaced by a new
// empty one and the document text receives the input (moved over when `take`
// is set, leaving the caller's buffer empty; copied otherwise); names and
// values are stored as ranges of it. A text moved over (and owned, not lent)
// is compacted as it is read: the document keeps, in the same block, only
// the bytes its names and values refer to (short ones that repeat in a large
// text kept once), and gives back the memory of the rest as the scan goes.
// Copy mode (target given): the input is scanned where it lies and every name
// and value is copied into its node; `take` has no effect.
//
// Returns false only when a node, list or text copy cannot be allocated (the
// tree keeps what was built before).
bool parseJsonDoc(_zvJsonDoc* doc, DataBuffer& text, bool take, _zvJsonObject* target,
                  LogBase& log);

}  // namespace zavora
