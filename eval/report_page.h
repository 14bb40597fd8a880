// report_page.h: the report folder of vorn_eval --report DIR. Each run
// writes its data set's files there (NAME.json, the plots NAME.svg,
// NAME-threads.svg and NAME-build.svg, and its part of the page,
// NAME.section.html), then index.html is written again from every part the
// folder holds, so that several runs (one a data set) make one page. The
// page is self-contained: the plots are inline, no file is fetched.
#pragma once

#include <string>
#include <vector>

#include "report.h"

// Whether name can name a data set's files: letters, digits, '.', '_' and
// '-', not starting with '.', at most 100 characters.
[[nodiscard]] bool isReportName(const std::string& name);

// One data set's part of the page: the run's facts (data, ground truth,
// date, machine, command, how each method was compiled), the plots, each
// method's rates at recall 0.9, 0.95 and 0.99, the ratios of the vorn's
// methods to each peer's at those recalls, and each method's frontier.
[[nodiscard]] std::string renderReportSection(const RunInfo& info, const std::vector<Row>& rows);

// The whole page from the parts, in the order given.
[[nodiscard]] std::string renderReportPage(const std::vector<std::string>& sections);

// Writes the run's files into dir (which must exist) and index.html from
// every NAME.section.html there, sorted by name (NAME-held-out right after
// NAME); each file replaced whole.
// An empty string, or the error naming the file.
[[nodiscard]] std::string writeReport(const std::string& dir, const RunInfo& info, const std::vector<Row>& rows);
