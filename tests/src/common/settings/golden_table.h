#pragma once
// Reads the tab-separated golden tables of the fixtures folder.

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace SettingsTest {

inline std::vector<std::string> SplitTabs(const std::string& line) {
    std::vector<std::string> cells;
    std::string cell;
    std::istringstream in{line};
    while (std::getline(in, cell, '\t')) {
        cells.push_back(cell);
    }
    if (!line.empty() && line.back() == '\t') {
        cells.emplace_back();
    }
    return cells;
}

// Rows without the '#' header line.
inline std::vector<std::vector<std::string>> ReadGolden(const std::string& file) {
    const std::string path = std::string{SETTINGS_FIXTURE_DIR} + "/" + file;
    std::ifstream in{path};
    EXPECT_TRUE(in.good()) << "missing fixture " << path;
    std::vector<std::vector<std::string>> rows;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] != '#') {
            rows.push_back(SplitTabs(line));
        }
    }
    return rows;
}

inline std::string JoinTabs(const std::vector<std::string>& cells) {
    std::string out;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        out += (i ? "\t" : "") + cells[i];
    }
    return out;
}

} // namespace SettingsTest
