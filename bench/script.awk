# The resource-script corpus of the benchmarks (bench/run, bench/run-i386):
# lines of a dialog script with CR LF line ends, size bytes and a line more;
# every tenth line holds one of the two patterns, in turn.
#   awk -v size=BYTES -f bench/script.awk > script.rc
BEGIN {
    n = 0; id = 1000; total = 0
    while (total < size) {
        k = n % 10
        if (k == 0)      line = "DLGTEMPLATE DLG_" id " LOADONCALL MOVEABLE DISCARDABLE"
        else if (k == 1) line = "BEGIN"
        else if (k == 2) line = "    DIALOG  \"Settings\", DLG_" id ", 12, 6, 300, 180, WS_VISIBLE, FCF_SYSMENU | FCF_TITLEBAR"
        else if (k == 3) line = "    BEGIN"
        else if (k == 4) line = "        LTEXT           \"Name:\", " id + 1 ", 10, 150, 60, 8, DT_VCENTER"
        else if (k == 5) line = "        ENTRYFIELD      \"\", " id + 2 ", 74, 150, 120, 8, ES_MARGIN | ES_AUTOSCROLL"
        else if (k == 6) {
            if (int(n / 10) % 2 == 0)
                line = "        CONTROL         \"\", " id + 3 ", 10, 40, 200, 24, WC_SLIDER, SLS_PRIMARYSCALE2 | SLS_HORIZONTAL | WS_VISIBLE"
            else
                line = "        CONTROL         \"\", " id + 3 ", 0, 0, 300, 180, WC_NOTEBOOK, BKS_SPIRALBIND | BKS_SOLIDBIND | WS_VISIBLE"
        }
        else if (k == 7) line = "        DEFPUSHBUTTON   \"~OK\", DID_OK, 10, 8, 40, 14"
        else if (k == 8) line = "    END"
        else { line = "END"; id += 10 }
        printf "%s\r\n", line
        total += length(line) + 2
        n++
    }
}
