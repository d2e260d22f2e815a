#pragma once

#include <QString>

// The batch list of the main window's first text box (mm1): its initial contents and how its
// text divides into lines, as a multi-line text box counts them.

namespace hcs::app {

// The 142 batch numbers the window starts with, one per line, ascending, four digits each:
// 1789 to 1931 without 1798, 1809, 1836 and 1887, then 1941, 1961 and 1967. Lines are
// separated by '\n'; there is no line break after the last one.
QString initial_batch_list();

// The number of lines of `text`: 0 for the empty text; a line break at the very end does not
// start a further, empty line, a second one does.
int text_line_count(const QString& text);

// Line `n` of `text`, counted from 0, without its line break; "" when there is no such line.
QString text_line(const QString& text, int n);

} // namespace hcs::app
