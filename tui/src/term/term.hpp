#pragma once
// The whole terminal layer in one include.
//
//   #include "term/term.hpp"
//   namespace term = quillterm::term;
//
// Output: Rect, Color/Style, Span/Line, Buffer, Layout, the widgets Block,
// Paragraph, Table (+ TableState) and Clear, Frame, Terminal over a Backend.
// Input: TerminalGuard (raw mode and alternate screen), Input::poll_event and
// the KeyDecoder behind it.

#include "term/backend.hpp"
#include "term/block.hpp"
#include "term/buffer.hpp"
#include "term/clear.hpp"
#include "term/error.hpp"
#include "term/frame.hpp"
#include "term/input.hpp"
#include "term/keys.hpp"
#include "term/layout.hpp"
#include "term/paragraph.hpp"
#include "term/rect.hpp"
#include "term/style.hpp"
#include "term/table.hpp"
#include "term/terminal.hpp"
#include "term/text.hpp"
#include "term/tty.hpp"
