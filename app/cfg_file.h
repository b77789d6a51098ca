#pragma once
// K7qBas_SPI.cfg: which image the run programs and checks.

#include <istream>
#include <string>

#include "update/program.h"

namespace k7q {

inline constexpr const char* CfgFileName = "K7qBas_SPI.cfg";
// The signature beside an image: its name with this appended.
inline constexpr const char* SignatureExtension = ".minisig";

// Fills FpgaPath, FpgaFileName and RbfID, or ends the program.
void ReadCfgFile(Program& p);
// Skips to the next line enclosed in double quotes and stores what lies
// between them; a file that ends first leaves the value empty.
void ReadCfgLine(std::istream& file, std::string& value);
// Loads the image named by FpgaPath and FpgaFileName, or ends the program;
// with trusted keys it judges the image's signature from the same read, and
// a /C or /F run ends there when the signature is not good.
void LoadFpgaFile(Program& p);

// The RbfID a file name gives: two hex digits before the first ".jic".
int rbfIdOf(const std::string& fileName);

}  // namespace k7q
