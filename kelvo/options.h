#ifndef KELVO_OPTIONS_H_
#define KELVO_OPTIONS_H_

#include <map>
#include <string>
#include <vector>

// Variables that option values refer to as @name@.
class OptionsTemplateManager {
 public:
  virtual ~OptionsTemplateManager() {}
  void SetTemplate(const std::string &name, const std::string &val);
  // The value, or "@name@" when the variable is not set.
  std::string GetTemplate(const std::string &name) const;
  bool HasTemplate(const std::string &name) const;
  // Expands @name@ references in place; true if at least one complete pair
  // of @ signs was seen.
  bool ParseString(std::string *input) const;

 private:
  std::map<std::string, std::string> templates_;
};

// Presets "fqrn" with the repository name and "org" with its first label.
class DefaultOptionsTemplateManager : public OptionsTemplateManager {
 public:
  explicit DefaultOptionsTemplateManager(const std::string &fqrn);

 private:
  static const char *kTemplateIdentFqrn;
  static const char *kTemplateIdentOrg;
};

// Named string parameters, each with the source it came from, read from
// shell-like configuration files. Every parameter that is set is also
// exported into the environment unless tainting is switched off.
class OptionsManager {
 public:
  explicit OptionsManager(OptionsTemplateManager *opt_templ_mgr_param = NULL);
  OptionsManager(const OptionsManager &opt_mgr);
  virtual ~OptionsManager();

  // Reads one configuration file; external marks a file of the
  // configuration repository.
  virtual void ParsePath(const std::string &config_file,
                         const bool external) = 0;

  // Reads the whole configuration hierarchy of the repository; the empty
  // name reads only the files that belong to no repository.
  void ParseDefault(const std::string &fqrn);
  bool HasConfigRepository(const std::string &fqrn, std::string *config_path);

  void SwitchTemplateManager(OptionsTemplateManager *opt_templ_mgr_param);

  void ClearConfig();
  bool IsDefined(const std::string &key);
  bool GetValue(const std::string &key, std::string *value) const;
  std::string GetValueOrDie(const std::string &key);
  bool GetSource(const std::string &key, std::string *value);
  bool IsOn(const std::string &param_value) const;
  bool IsOff(const std::string &param_value) const;
  std::vector<std::string> GetAllKeys();
  std::vector<std::string> GetEnvironmentSubset(const std::string &key_prefix,
                                                bool strip_prefix);
  std::string Dump();

  // A protected parameter keeps its current value: configuration files and
  // SetValue can no longer change it.
  void ProtectParameter(const std::string &param);
  void SetValue(const std::string &key, const std::string &value);
  void SetValueFromTalk(const std::string &key, const std::string &value);
  // Also removes the protection.
  void UnsetValue(const std::string &key);

  void set_taint_environment(bool value) { taint_environment_ = value; }

 protected:
  struct ConfigValue {
    std::string value;
    std::string source;
  };

  // The parameter name of an assignment line, or false if it is none;
  // tokens gets the line's pieces between equal signs.
  bool ParseConfigLine(const std::string &line, std::string *parameter,
                       std::vector<std::string> *tokens);
  void PopulateParameter(const std::string &param, ConfigValue val);
  void UpdateEnvironment(const std::string &param, ConfigValue val);

  std::map<std::string, ConfigValue> config_;
  std::map<std::string, std::string> protected_parameters_;
  std::map<std::string, std::string> templatable_values_;
  OptionsTemplateManager *opt_templ_mgr_;
  bool taint_environment_;

 private:
  OptionsManager &operator=(const OptionsManager &);
};

// Reads KEY=VALUE lines itself, without a shell.
class SimpleOptionsParser : public OptionsManager {
 public:
  explicit SimpleOptionsParser(OptionsTemplateManager *opt_templ_mgr_param =
                                   NULL)
      : OptionsManager(opt_templ_mgr_param) {}
  virtual void ParsePath(const std::string &config_file,
                         const bool /* external */) {
    (void)TryParsePath(config_file);
  }
  // False if the file cannot be opened.
  bool TryParsePath(const std::string &config_file);
};

// Lets a shell evaluate each configuration file and reads back the value of
// every parameter the file assigns.
class BashOptionsManager : public OptionsManager {
 public:
  explicit BashOptionsManager(OptionsTemplateManager *opt_templ_mgr_param =
                                  NULL)
      : OptionsManager(opt_templ_mgr_param) {}
  virtual void ParsePath(const std::string &config_file, const bool external);
};

#endif  // KELVO_OPTIONS_H_
