#pragma once
// Configuration of the AI utility services: attributes read once from environment variables,
// each with a built-in default. Only the tampering analysis reads it here (its log level).

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace kestrane::rarozado_utils {

// A configuration value keeps the type of its default while the variable is unset and becomes
// text as soon as the environment sets it.
using ConfigValue = std::variant<std::int64_t, double, bool, std::string>;

// Returns the value of the environment variable `key` as text when it is set, else `default_value`
// unchanged.
ConfigValue get_config_item(const std::string& key, const ConfigValue& default_value);

// The value as text: text as it is, numbers in their shortest form, truth values "True"/"False".
std::string to_text(const ConfigValue& value);

// Returns the message exchange of a stream type. Throws std::invalid_argument with "The 'type'
// parameter must be provided and cannot be empty." for an empty type and std::out_of_range for an
// unknown one.
std::string get_exchange_name(const std::string& stream_type);

// Stream type -> message exchange.
const std::map<std::string, std::string>& exchange_map();

// The configuration object. Attributes are filled once, at construction, from the environment of
// that moment. Immutable afterwards, so safe to share across threads.
class AppConfig {
  public:
    AppConfig();

    // The attribute `name`. Throws std::out_of_range for a name that is not an attribute.
    const ConfigValue& get(const std::string& name) const;
    // The attribute as text (see to_text).
    std::string text(const std::string& name) const;
    bool has(const std::string& name) const { return values_.count(name) != 0; }
    // Attribute names in the order they were read.
    const std::vector<std::string>& names() const { return order_; }

    const std::vector<std::string>& USER_TYPE() const { return user_type_; }
    const std::vector<std::string>& USER_TYPE_WITH_CLIENT() const { return user_type_with_client_; }

  private:
    void set(const std::string& name, ConfigValue value);

    std::map<std::string, ConfigValue> values_;
    std::vector<std::string> order_;
    std::vector<std::string> user_type_;
    std::vector<std::string> user_type_with_client_;
};

// The process-wide instance, built on first use.
const AppConfig& App_Config();

}  // namespace kestrane::rarozado_utils
