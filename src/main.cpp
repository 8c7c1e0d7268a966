// Entry point; the process lifecycle is being assembled.
int main() { return 0; }
