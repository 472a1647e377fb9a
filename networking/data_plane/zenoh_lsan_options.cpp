// Linked into the Zenoh test programs of ASan builds only: LeakSanitizer reads its
// suppressions of Zenoh's process-wide state from zenoh_lsan.supp.

extern "C" const char* __lsan_default_options() {
    return "suppressions=" TAVIX_ZENOH_LSAN_SUPPRESSIONS;
}
