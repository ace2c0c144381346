// A stand-in for a running Brimlet.exe in the installer's check under Wine
// (scripts/installer-wintest): it holds the application's mutex for a while, as the
// program does for its whole life, and leaves files that tell when it had and when it let
// go of it.
//   installer_wintest_holder.exe MARKER SECONDS
// MARKER is written once the mutex is held, MARKER.released after its handle is closed.
// Exit status 0; 3 when the mutex existed already (another holder or the program itself).

#include <windows.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace {

constexpr wchar_t MUTEX_NAME[] = L"BrimletDesktopMutex";

bool write(const std::string& file, const char* text) {
  std::ofstream out(file, std::ios::trunc);
  out << text;
  out.close();
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string marker = argv[1];
  const int seconds = std::atoi(argv[2]);
  if (seconds < 0 || seconds > 600) return 2;
  HANDLE mutex = CreateMutexW(nullptr, FALSE, MUTEX_NAME);
  if (!mutex) return 1;
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(mutex);
    return 3;
  }
  if (!write(marker, "held\n")) return 1;
  Sleep(static_cast<DWORD>(seconds) * 1000);
  CloseHandle(mutex);
  return write(marker + ".released", "released\n") ? 0 : 1;
}
