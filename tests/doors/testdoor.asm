; TESTDOOR.COM: the DOS door of the tests. Greets the caller on COM1, tells
; its command tail, the first line of D:\DOOR.SYS and the carrier, echoes
; the keys of one line, repeats the line and exits.
;
;   TESTDOOR F [words]   through the FOSSIL driver (INT 14h), a byte a call
;   TESTDOOR B [words]   through the driver's block, no-wait and peek calls,
;                        with XON/XOFF on; ends with the driver's information
;   TESTDOOR D [words]   straight to the UART at 3F8h
;   TESTDOOR Q           through the FOSSIL driver: a burst of lines, the
;                        driver's flush, and the exit at once, leaving the
;                        emulator no time of the door's own to send them
;
; Exit code 0, 2 when F finds no FOSSIL driver.

        cpu     8086
        org     100h

UART    equ     3F8h

start:  mov     si, 81h
        mov     cl, [80h]
        xor     ch, ch
        call    skip_blanks
        jcxz    .fossil
        lodsb
        dec     cx
        or      al, 20h
        cmp     al, 'b'
        jne     .notb
        mov     byte [block], 1
.notb:  cmp     al, 'q'
        jne     .notq
        mov     byte [quick], 1
.notq:  cmp     al, 'd'
        jne     .fossil
        mov     byte [direct], 1
.fossil:
        call    skip_blanks
        mov     [tail], si
        mov     [tail_len], cx

        cmp     byte [direct], 0
        jne     .uart
        mov     ah, 04h
        xor     dx, dx
        int     14h
        cmp     ax, 1954h
        je      .ready
        mov     dx, msg_nofossil
        mov     ah, 09h
        int     21h
        mov     ax, 4C02h
        int     21h
.uart:  mov     dx, UART + 3
        mov     al, 80h
        out     dx, al
        mov     dx, UART
        mov     al, 1
        out     dx, al
        inc     dx
        xor     al, al
        out     dx, al
        mov     dx, UART + 3
        mov     al, 03h
        out     dx, al
        mov     dx, UART + 1            ; polled: no interrupts
        xor     al, al
        out     dx, al
        mov     dx, UART + 4
        mov     al, 03h
        out     dx, al

.ready: cmp     byte [quick], 0
        je      .banner
        mov     si, msg_burst
        call    put_str
        mov     ah, 08h
        xor     dx, dx
        int     14h
        mov     ax, 4C00h
        int     21h
.banner:
        mov     si, msg_banner
        call    put_str
        cmp     byte [block], 0
        je      .nob
        mov     ax, 0F01h               ; obey the caller's XON/XOFF
        xor     dx, dx
        int     14h
        push    ds
        pop     es
        mov     di, msg_blocks
        mov     cx, msg_blocks_end - msg_blocks
.blk:   jcxz    .nob
        mov     ah, 19h
        xor     dx, dx
        int     14h
        add     di, ax
        sub     cx, ax
        jmp     .blk
.nob:   mov     si, msg_fossil
        cmp     byte [direct], 0
        je      .mode
        mov     si, msg_direct
.mode:  call    put_str
        mov     si, msg_args
        call    put_str
        mov     si, [tail]
        mov     cx, [tail_len]
        call    put_n
        mov     si, msg_close
        call    put_str

        ; The drop file's first line.
        mov     ax, 3D00h
        mov     dx, dropfile
        int     21h
        jc      .nodrop
        mov     bx, ax
        mov     ah, 3Fh
        mov     cx, 32
        mov     dx, dropbuf
        int     21h
        jc      .nodrop
        mov     cx, ax
        mov     ah, 3Eh
        int     21h
        mov     si, msg_drop
        call    put_str
        mov     si, dropbuf
.dline: jcxz    .dend
        lodsb
        dec     cx
        cmp     al, 13
        je      .dend
        call    put_ch
        jmp     .dline
.dend:  mov     si, msg_crlf
        call    put_str
.nodrop:

        cmp     byte [direct], 0
        jne     .prompt
        mov     si, msg_carrier
        call    put_str
        mov     ah, 03h
        xor     dx, dx
        int     14h
        mov     si, msg_yes
        test    al, 80h
        jnz     .car
        mov     si, msg_no
.car:   call    put_str

.prompt:
        mov     si, msg_prompt
        call    put_str
        mov     di, line
.key:   call    get_ch
        cmp     al, 13
        je      .eol
        cmp     al, 10
        je      .key
        cmp     al, 0
        je      .key
        cmp     di, line + 60
        jae     .key
        stosb
        call    put_ch
        jmp     .key
.eol:   mov     si, msg_typed
        call    put_str
        mov     si, line
        mov     cx, di
        sub     cx, si
        call    put_n
        cmp     byte [block], 0
        je      .noinfo
        push    ds
        pop     es
        mov     di, info
        mov     cx, 19
        mov     ah, 1Bh
        xor     dx, dx
        int     14h
        mov     si, msg_info
        call    put_str
        mov     al, [info]
        aam
        add     ax, 3030h
        xchg    al, ah
        call    put_ch
        xchg    al, ah
        call    put_ch
        mov     al, ' '
        call    put_ch
        les     si, [info + 4]
.id:    mov     al, [es:si]
        inc     si
        or      al, al
        jz      .noinfo
        call    put_ch
        jmp     .id
.noinfo:
        mov     si, msg_bye
        call    put_str

        cmp     byte [direct], 0
        jne     .drain
        mov     ah, 08h
        xor     dx, dx
        int     14h
.drain: mov     dx, UART + 5            ; the last byte off the wire
        in      al, dx
        test    al, 40h
        jz      .drain
        ; The emulator gathers bytes before it sends them: two timer ticks
        ; so that the last ones leave before the machine is switched off.
        xor     ax, ax
        mov     es, ax
        mov     bx, [es:46Ch]
        add     bx, 3
.tick:  cmp     [es:46Ch], bx
        jne     .tick
        mov     ax, 4C00h
        int     21h

skip_blanks:
.s:     jcxz    .r
        cmp     byte [si], ' '
        jne     .r
        inc     si
        dec     cx
        jmp     .s
.r:     ret

; AL to the caller.
put_ch: push    ax
        push    dx
        cmp     byte [direct], 0
        jne     .u
        cmp     byte [block], 0
        je      .one
        mov     dh, al
.again: mov     al, dh
        push    dx
        mov     ah, 0Bh
        xor     dx, dx
        int     14h
        pop     dx
        or      ax, ax
        jz      .again
        jmp     .r
.one:   mov     ah, 01h
        xor     dx, dx
        int     14h
        jmp     .r
.u:     mov     ah, al
        mov     dx, UART + 5
.w:     in      al, dx
        test    al, 20h
        jz      .w
        mov     al, ah
        mov     dx, UART
        out     dx, al
.r:     pop     dx
        pop     ax
        ret

; One key from the caller into AL.
get_ch: push    dx
        cmp     byte [direct], 0
        jne     .u
        cmp     byte [block], 0
        je      .one
        push    bx
        push    cx
        push    di
.next:  mov     bx, [kpos]
        cmp     bx, [klen]
        jb      .have
.wait:  mov     ah, 03h                 ; data waiting?
        xor     dx, dx
        int     14h
        test    ah, 01h
        jz      .wait
        mov     ah, 0Ch                 ; it can be seen before it is taken
        xor     dx, dx
        int     14h
        cmp     ax, 0FFFFh
        je      .wait
        push    es
        push    ds
        pop     es
        mov     di, kbuf
        mov     cx, 16
        mov     ah, 18h
        xor     dx, dx
        int     14h
        pop     es
        mov     [klen], ax
        mov     word [kpos], 0
        jmp     .next
.have:  mov     al, [kbuf + bx]
        inc     word [kpos]
        pop     di
        pop     cx
        pop     bx
        jmp     .r
.one:   mov     ah, 02h
        xor     dx, dx
        int     14h
        jmp     .r
.u:     mov     dx, UART + 5
.w:     in      al, dx
        test    al, 1
        jz      .w
        mov     dx, UART
        in      al, dx
.r:     pop     dx
        ret

; The text at SI up to its 0.
put_str:
.n:     lodsb
        or      al, al
        jz      .r
        call    put_ch
        jmp     .n
.r:     ret

; CX bytes at SI.
put_n:  jcxz    .r
        lodsb
        call    put_ch
        dec     cx
        jmp     put_n
.r:     ret

direct      db  0
block       db  0
quick       db  0
kpos        dw  0
klen        dw  0
kbuf        times 16 db 0
info        times 19 db 0
msg_blocks  db  'Sent in blocks. '
msg_blocks_end:
msg_info    db  13, 10, 'Info: ', 0
tail        dw  0
tail_len    dw  0
dropfile    db  'D:\DOOR.SYS', 0
msg_nofossil db 'TESTDOOR: no FOSSIL driver', 13, 10, '$'
msg_banner  db  13, 10, 'Kestrove DOS test door, ', 0
msg_fossil  db  'FOSSIL', 13, 10, 0
msg_direct  db  'direct UART', 13, 10, 0
msg_args    db  'Args: [', 0
msg_close   db  ']', 13, 10, 0
msg_drop    db  'Drop file: ', 0
msg_carrier db  'Carrier: ', 0
msg_yes     db  'yes', 13, 10, 0
msg_no      db  'no', 13, 10, 0
msg_prompt  db  'Type a line: ', 0
msg_typed   db  13, 10, 'You typed: ', 0
msg_bye     db  13, 10, 'Bye from the DOS door', 13, 10, 0
msg_crlf    db  13, 10, 0
msg_burst:
%assign i 1
%rep 8
            db  'Burst line ', '0' + i, ': the quick brown fox jumps over the lazy dog 0123456789', 13, 10
%assign i i + 1
%endrep
            db  'End of the burst.', 13, 10, 0
dropbuf     times 32 db 0
line        times 64 db 0
