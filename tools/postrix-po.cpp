// postrix-po: creates and looks after a post office folder.
#include <cstdio>

int main() { return 0; }
