// Reading what daq-acquire wrote (run.json, sidecars) in the tool tests.
#pragma once

#include <cjson/cJSON.h>

#include <fstream>
#include <sstream>
#include <string>

namespace daq_test {

inline std::string read_whole(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A parsed JSON text, freed at the end of the scope.
struct Json {
    explicit Json(const std::string &text) : root(cJSON_Parse(text.c_str())) {}
    ~Json() { cJSON_Delete(root); }
    Json(const Json &) = delete;
    Json &operator=(const Json &) = delete;
    cJSON *root;
};

// The JSON member name of obj, or null.
inline const cJSON *member(const cJSON *obj, const char *name) { return cJSON_GetObjectItemCaseSensitive(obj, name); }
// A number member's value; -1 when it is not a number.
inline double number_of(const cJSON *obj, const char *name) {
    const cJSON *m = member(obj, name);
    return cJSON_IsNumber(m) ? m->valuedouble : -1;
}
// A text member's value; "<none>" when it is not a text.
inline std::string text_of(const cJSON *obj, const char *name) {
    const cJSON *m = member(obj, name);
    return cJSON_IsString(m) ? m->valuestring : "<none>";
}

} // namespace daq_test
