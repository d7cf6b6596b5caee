// The sample data set: a small archive of packet files, a catalogue tree
// for the chooser and a few files that exercise the edge cases.
#ifndef TMSIM_GENERATE_H
#define TMSIM_GENERATE_H

#include <cstdint>
#include <string>

namespace tmsim {

// The test client's default stream, relative to the data root.
constexpr const char kDefaultStream[] = "level_zero/VELDAN/Tenvar/TIRSAL/tirsal_tenvar_2006_350_1_02.ptp";

// Writes the sample data under `dir` (created if needed; existing sample
// files are overwritten).  Times are encoded for the CUC epoch
// `epoch_days` (days since 1982-01-01).  The output depends on nothing but
// the epoch.  Returns false with the reason in *why.
bool generate_sample_data(const std::string &dir, std::int64_t epoch_days, std::string *why);

}  // namespace tmsim

#endif
