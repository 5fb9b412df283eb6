// libssh 0.10.6 keeps only the latest ssh-agent identity list of a session and does not
// free the one it replaces (ssh_agent_get_ident_count), so each agent identity offered
// after the first leaks one small buffer until a fixed libssh is installed.
extern "C" const char* __lsan_default_suppressions() { return "leak:ssh_buffer_new\n"; }
