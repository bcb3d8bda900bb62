#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "controller/grbl_machine_setting.hpp"

// One known GRBL setting, with zh-CN and English texts.
struct GrblSettingMetadata {
    int number;
    const char* name_zh_cn;
    const char* name_en;
    const char* unit_zh_cn;
    const char* unit_en;
    const char* description_zh_cn;
    const char* description_en;
    bool is_boolean;
};

constexpr std::size_t kGrblSettingCount = 34;

// The known settings, ordered by number.
extern const GrblSettingMetadata kSettings[kGrblSettingCount];

// The firmware's receive buffer: a setting write line, its "\n" included,
// must fit in it.
constexpr std::size_t kGrblSettingLineMaxBytes = 127;

// The row for `number`, or null when the number is not in the table.
const GrblSettingMetadata* FindGrblSettingMetadata(int number);

// Reads one "$<digits>=<value>" line (a trailing "# ...", "( ...", "; ..."
// comment after a blank is dropped). `out` is changed only on success.
bool ParseGrblSettingLine(const std::string& line, GrblMachineSetting& out);

// Reads a whole configuration text: blank lines and lines beginning with
// '#' or ';' are skipped, every other line must be a setting, numbers are
// unique. On success the settings are sorted by number.
bool ParseGrblConfigurationText(const std::string& text, std::vector<GrblMachineSetting>& settings,
                                std::string& error);

// Checks a value before "$<number>=<value>\n" is written to the firmware.
bool ValidateGrblSettingValue(int number, const std::string& value, std::string& error);

// One "$<number>=<value>\n" line per setting, sorted by number.
std::string SerializeGrblConfiguration(const std::vector<GrblMachineSetting>& settings);
