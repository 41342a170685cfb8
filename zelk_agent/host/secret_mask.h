#pragma once
// Credentials recognised by value, whatever the key that holds them is called. The log and the settings
// view both go through mask_secrets, so neither shows what the other hides.
#include <string>
#include <string_view>

constexpr const char* secret_text_mask = "***";     // a credential inside a longer text
constexpr const char* secret_value_mask = "********";  // a whole value

// Masks in a text: the user part of a URL ("scheme://user:pass@host"), the values of query parameters whose
// names look secret (key, apikey, api_key, token, access_token, secret, password, pwd, sig, signature,
// auth), and the values the settings file holds as credentials: every value of a section that a
// TapUrlHeaders key names, the user part of [Net] Proxy, and the values of secret keys.
std::string mask_secrets(std::string_view text);

// The value of section/key as a settings view shows it: credentials as secret_value_mask, other values
// through mask_secrets.
std::string mask_setting_value(std::string_view section, std::string_view key, std::string_view value);

// Whether a value sent back for section/key is what mask_setting_value showed for the stored one, so that
// writing it would only replace the credential by its mask.
bool setting_value_is_masked_copy(std::string_view section, std::string_view key, std::string_view sent,
                                  std::string_view stored);

// Whether the section holds header lines with credentials (a TapUrlHeaders section).
bool section_holds_secrets(std::string_view section);
