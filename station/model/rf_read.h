// The station file's readers of its RF keys (station_file.cpp): "tester", and "path_loss_db" by
// slot name. Each fault goes to *error naming the file and the key.
#pragma once

#include "model/json_reader.h"
#include "model/rf_file.h"

namespace station {

void readTester(const Json &value, const std::string &file, TesterSettings *out,
                std::string *error);
void readPathLoss(const Json &value, const std::string &file, std::map<std::string, PathLoss> *out,
                  std::string *error);

} // namespace station
