/* sample.h: dialog identifiers, one line for each rule of defmill */
#ifndef SAMPLE_H
#define SAMPLE_H

#define ID_MAIN 1000
   #define   ID_ABOUT   1001   /* indented, blanks between the words */
#define ID_TITLE "Main window"
#define ID_NAME_OF_THIRTY_SEVEN_BYTES_ABCDEFG 37
#define ID_NAME_OF_THIRTY_EIGHT_BYTES_ABCDEFGH 38
#define ID_NAME_OF_MORE_THAN_THIRTY_EIGHT_BYTES 0x0FFF
#define DEBUG

/* not define lines: copied as they are */
#define	TAB_AFTER_KEYWORD 5
#DEFINE UPPER_CASE 6
# define BLANK_INSIDE_KEYWORD 7
#defines PREFIX_ONLY 8
    
int window_proc(void);
#endif