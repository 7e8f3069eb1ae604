/* sample.h: window identifiers */
#ifndef SAMPLE_H
#define SAMPLE_H

#define ID_MAIN 1000
   #define   ID_ABOUT   1001   /* indented, blanks between the words */
#define ID_EXTREMELY_LONG_IDENTIFIER_NAME_HERE 0x0FFF
#define DEBUG
#define	TAB_AFTER_KEYWORD 5
#DEFINE UPPER_CASE 6

int window_proc(void);

#endif
