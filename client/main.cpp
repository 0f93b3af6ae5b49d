// Placeholder entry point; the command line arrives with the foundation work.
int main() { return 0; }
