#pragma once
// Facts about the machine and the trust check of installer packages.
#include <cstdint>
#include <string>

// The common application-data folder: on Windows the shell's folder, then the environment variable
// ProgramData, then C:\ProgramData; on Linux the environment variable ProgramData, then /var/lib.
std::string common_app_data_folder();

// Name and version of the operating system (the registry's ProductName and DisplayVersion on Windows,
// /etc/os-release NAME and VERSION on Linux). False when the name cannot be read.
bool os_name_read(std::string& out);

// The installer started for a verified package when [Update] InstallCommand is empty: an argument
// list in which %s stands for the package ("msiexec.exe /qn /i" on Windows, nothing on Linux).
std::string default_install_command();

// Code-signature check of an installer package: signed, signature intact and chained to a trusted root
// (Authenticode through WinVerifyTrust on Windows, revocation checked where the lists can be reached;
// osslsigncode against ca_file on Linux, where an empty ca_file means the system's CA file). On refusal
// `reason` gives the verifier's words; on success it may hold a remark worth logging (a revocation list
// that could not be reached). With signer_cert, a verified package also gives the DER certificate of
// its signer; a signature whose signer cannot be told is then refused.
bool code_signature_verified(const std::string& path, const std::string& ca_file, std::string& reason,
                             std::string* signer_cert = nullptr);

// The product version of the running program's version resource (Windows); false when it has none
// (always on Linux, where the version is compiled in).
bool program_version_resource(uint64_t& out);

// Milliseconds since the machine started, sleep included, untouched by changes of the wall clock.
uint64_t boot_clock_ms();
// Names this run of the machine (a new value at each boot); empty when the system has none. With
// boot_clock_ms it measures an age across restarts of the agent without trusting the wall clock.
std::string boot_session_id();
