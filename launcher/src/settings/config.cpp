#include "settings/config.h"

namespace tsr_launcher {

using json_record::Kind;

const json_record::Schema& config_schema() {
  static const json_record::Schema schema{"struct Config",
                                          {{"repo_dir", Kind::text, false},
                                           {"dump_dir", Kind::text, false},
                                           {"game_dir", Kind::text, false},
                                           {"jobs", Kind::u32, false},
                                           {"minimize_on_play", Kind::boolean, false},
                                           {"skip_update_check", Kind::boolean, false},
                                           {"runner", Kind::text, false},
                                           {"lang", Kind::text, false},
                                           {"no_streamline", Kind::boolean, false},
                                           {"unpack_dir", Kind::text, false}},
                                          false};
  return schema;
}

nlohmann::ordered_json to_json(const Config& c) {
  nlohmann::ordered_json j;
  j["repo_dir"] = c.repo_dir;
  j["dump_dir"] = c.dump_dir;
  j["game_dir"] = c.game_dir;
  j["jobs"] = c.jobs;
  j["minimize_on_play"] = c.minimize_on_play;
  j["skip_update_check"] = c.skip_update_check;
  j["runner"] = c.runner;
  j["lang"] = c.lang;
  j["no_streamline"] = c.no_streamline;
  j["unpack_dir"] = c.unpack_dir;
  return j;
}

Config config_from_json(const nlohmann::ordered_json& value) {
  static const nlohmann::ordered_json defaults = to_json(Config{});
  const auto r = json_record::read(value, config_schema(), defaults);
  Config c;
  c.repo_dir = r["repo_dir"].get<std::string>();
  c.dump_dir = r["dump_dir"].get<std::string>();
  c.game_dir = r["game_dir"].get<std::string>();
  c.jobs = r["jobs"].get<std::uint32_t>();
  c.minimize_on_play = r["minimize_on_play"].get<bool>();
  c.skip_update_check = r["skip_update_check"].get<bool>();
  c.runner = r["runner"].get<std::string>();
  c.lang = r["lang"].get<std::string>();
  c.no_streamline = r["no_streamline"].get<bool>();
  c.unpack_dir = r["unpack_dir"].get<std::string>();
  return c;
}

}  // namespace tsr_launcher
