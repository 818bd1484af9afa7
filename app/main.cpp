// vardex3: the console server. Start-up order, the console wait and shutdown live here.
#include <csignal>
#include <iostream>
#include <string>

int main() {
  std::string line;
  std::getline(std::cin, line);
  return 0;
}
