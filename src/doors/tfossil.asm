; TFOSSIL.COM: a memory-resident FOSSIL driver (INT 14h, revision 5 calls)
; for one serial port of the emulated PC, which the door runner joins to the
; caller. Receiving and sending go through ring buffers filled and emptied
; by the UART's interrupt; every waiting call also services the UART itself,
; so the driver keeps working even where the emulator's interrupt is late.
;
;   TFOSSIL [/C] [n]     n = 1..4, the COM port (default 1)
;                        /C: always report carrier (for emulators whose null
;                        modem does not raise DCD)
;
; Build: nasm -f bin -o TFOSSIL.COM tfossil.asm

        cpu     8086
        org     100h

MAXFN   equ     1Bh
RXSIZE  equ     2048            ; both sizes powers of two
TXSIZE  equ     2048
XON     equ     11h
XOFF    equ     13h

start:  jmp     init

; ---------------------------------------------------------------- resident

; The FOSSIL signature is the word at offset 6 of the INT 14h handler, the
; highest function number the byte after it; "TF" marks this driver.
int14:  jmp     short int14_body
        db      0, 0, 0, 0
        dw      1954h
        db      MAXFN
        db      'TF'

int14_body:
        cmp     ah, MAXFN
        ja      chain
        push    bx
        mov     bl, ah
        xor     bh, bh
        test    byte [cs:needs_port + bx], 1
        pop     bx
        jz      ours
        cmp     dx, [cs:port_no]
        je      ours
chain:  jmp     far [cs:old14]

ours:   sti
        cld
        push    bp
        push    ds
        push    es
        push    di
        push    si
        push    dx
        push    cx
        push    bx
        mov     bp, sp          ; [bp+0] BX, [bp+2] CX, [bp+4] DX (returned)
        push    cs
        pop     ds
        mov     bl, ah
        xor     bh, bh
        shl     bx, 1
        call    [fn_table + bx]
        pop     bx
        pop     cx
        pop     dx
        pop     si
        pop     di
        pop     es
        pop     ds
        pop     bp
        iret

fn_table:
        dw      f_baud, f_send, f_recv, f_status, f_init, f_deinit, f_dtr, f_timer
        dw      f_flush, f_purge_out, f_purge_in, f_send_nowait, f_peek, f_kpeek, f_kread, f_flow
        dw      f_ctlck, f_setcur, f_getcur, f_scrput, f_nothing, f_scrput, f_notimer, f_nothing
        dw      f_readblk, f_writeblk, f_nothing, f_info
; 1: the call is about a port (DX), so another port's calls go on to the old handler.
needs_port:
        db      1, 1, 1, 1, 1, 1, 1, 0, 1, 1, 1, 1, 1, 0, 0, 1
        db      1, 0, 0, 0, 1, 0, 0, 0, 1, 1, 1, 1

old14   dd      0
oldirq  dd      0
port_no dw      0               ; FOSSIL port number: 0 is COM1
base    dw      3F8h
irqvec  db      0Ch
irqmask db      10h
fifo    db      1               ; bytes per transmit interrupt
carrier db      0               ; 80h: report carrier whatever the line says
flow    db      0               ; bits of function 0Fh
xoff    db      0               ; our sending paused by the caller's XOFF
rx_stop db      0               ; we asked the caller to pause (XOFF sent)
pending db      0               ; flow-control byte to send before the data
tx_busy db      0               ; transmit interrupt armed
overrun db      0
rx_head dw      0               ; rx: written by the interrupt, read by calls
rx_tail dw      0
tx_head dw      0               ; tx: written by calls, sent by the interrupt
tx_tail dw      0
ident   db      'Kestrove TFOSSIL FOSSIL driver', 0

; ---- the UART, always with interrupts off

; Takes every byte the UART holds into the receive buffer.
rx_drain:
        mov     dx, [base]
        add     dx, 5
        in      al, dx
        test    al, 1
        jz      .done
        test    al, 2
        jz      .read
        mov     byte [overrun], 1
.read:  mov     dx, [base]
        in      al, dx
        test    byte [flow], 1
        jz      .store
        cmp     al, XOFF
        jne     .notoff
        mov     byte [xoff], 1
        jmp     rx_drain
.notoff:
        cmp     al, XON
        jne     .store
        mov     byte [xoff], 0
        call    tx_kick
        jmp     rx_drain
.store: mov     bx, [rx_head]
        mov     [rxbuf + bx], al
        inc     bx
        and     bx, RXSIZE - 1
        cmp     bx, [rx_tail]
        je      .full
        mov     [rx_head], bx
        call    rx_check_stop
        jmp     rx_drain
.full:  mov     byte [overrun], 1
        jmp     rx_drain
.done:  ret

; Bytes in the receive buffer, in AX.
rx_count:
        mov     ax, [rx_head]
        sub     ax, [rx_tail]
        and     ax, RXSIZE - 1
        ret

; Receive flow control: past three quarters full the caller is paused (XOFF
; and RTS down), below a quarter it may go on.
rx_check_stop:
        cmp     byte [rx_stop], 0
        jne     .ret
        call    rx_count
        cmp     ax, RXSIZE * 3 / 4
        jb      .ret
        mov     byte [rx_stop], 1
        test    byte [flow], 2
        jz      .noxrts
        mov     dx, [base]
        add     dx, 4
        in      al, dx
        and     al, 0FDh
        out     dx, al
.noxrts:
        test    byte [flow], 8
        jz      .ret
        mov     byte [pending], XOFF
        call    tx_kick
.ret:   ret

rx_check_go:
        cmp     byte [rx_stop], 0
        je      .ret
        call    rx_count
        cmp     ax, RXSIZE / 4
        jae     .ret
        mov     byte [rx_stop], 0
        mov     dx, [base]
        add     dx, 4
        in      al, dx
        or      al, 02h
        out     dx, al
        test    byte [flow], 8
        jz      .ret
        mov     byte [pending], XON
        call    tx_kick
.ret:   ret

; Starts sending when nothing is in flight.
tx_kick:
        cmp     byte [tx_busy], 0
        jne     .ret
        mov     dx, [base]
        add     dx, 5
        in      al, dx
        test    al, 20h
        jz      .arm
        jmp     tx_fill
.arm:   mov     byte [tx_busy], 1
        mov     dx, [base]
        inc     dx
        mov     al, 0Bh
        out     dx, al
.ret:   ret

; The transmitter is empty: the next bytes go out, or the interrupt is
; switched off until there is something to send.
tx_fill:
        push    cx
        mov     al, [pending]
        or      al, al
        jz      .data
        mov     byte [pending], 0
        mov     dx, [base]
        out     dx, al
        jmp     .armed
.data:  cmp     byte [xoff], 0
        jne     .idle
        test    byte [flow], 2
        jz      .go
        mov     dx, [base]
        add     dx, 6
        in      al, dx
        test    al, 10h
        jz      .idle
.go:    mov     cl, [fifo]
        xor     ch, ch
        mov     bx, [tx_tail]
        cmp     bx, [tx_head]
        je      .idle
.next:  mov     al, [txbuf + bx]
        inc     bx
        and     bx, TXSIZE - 1
        mov     dx, [base]
        out     dx, al
        cmp     bx, [tx_head]
        loopne  .next
        mov     [tx_tail], bx
.armed: mov     byte [tx_busy], 1
        mov     dx, [base]
        inc     dx
        mov     al, 0Bh
        out     dx, al
        pop     cx
        ret
.idle:  mov     byte [tx_busy], 0
        mov     dx, [base]
        inc     dx
        mov     al, 09h
        out     dx, al
        pop     cx
        ret

; What the interrupt would do, for the calls that wait or look.
service:
        cli
        call    rx_drain
        cmp     byte [tx_busy], 0
        je      .kick
        mov     dx, [base]
        add     dx, 5
        in      al, dx
        test    al, 20h
        jz      .ret
        call    tx_fill
        jmp     .ret
.kick:  call    tx_kick
.ret:   sti
        ret

; Puts AL into the send buffer; carry set when it is full.
tx_put:
        cli
        mov     bx, [tx_head]
        mov     si, bx
        inc     si
        and     si, TXSIZE - 1
        cmp     si, [tx_tail]
        je      .full
        mov     [txbuf + bx], al
        mov     [tx_head], si
        call    tx_kick
        sti
        clc
        ret
.full:  sti
        stc
        ret

; Takes one byte from the receive buffer into AL; carry set when empty.
rx_get:
        cli
        mov     bx, [rx_tail]
        cmp     bx, [rx_head]
        je      .empty
        mov     al, [rxbuf + bx]
        inc     bx
        and     bx, RXSIZE - 1
        mov     [rx_tail], bx
        push    ax
        call    rx_check_go
        pop     ax
        sti
        clc
        ret
.empty: sti
        stc
        ret

irq:    push    ax
        push    bx
        push    cx
        push    dx
        push    si
        push    ds
        push    cs
        pop     ds
        mov     cx, 32          ; a stuck source cannot hold the machine
.next:  mov     dx, [base]
        add     dx, 2
        in      al, dx
        test    al, 1
        jnz     .eoi
        and     al, 06h
        cmp     al, 04h
        je      .rx
        cmp     al, 02h
        je      .tx
        cmp     al, 06h
        je      .ls
        mov     dx, [base]      ; modem status: CTS may have come back
        add     dx, 6
        in      al, dx
        cmp     byte [tx_busy], 0
        jne     .again
        call    tx_kick
        jmp     .again
.ls:    mov     dx, [base]
        add     dx, 5
        in      al, dx
        test    al, 2
        jz      .again
        mov     byte [overrun], 1
        jmp     .again
.rx:    call    rx_drain
        jmp     .again
.tx:    call    tx_fill
.again: loop    .next
.eoi:   mov     al, 20h
        out     20h, al
        pop     ds
        pop     si
        pop     dx
        pop     cx
        pop     bx
        pop     ax
        iret

; ---- the calls (AL and the caller's registers in, AX out)

; AH=03h: AH line status (01h data waiting, 02h overrun, 20h room to send,
; 40h nothing left to send), AL modem status with bit 3 always set.
f_status:
        call    service
        cli
        xor     ah, ah
        call    rx_count
        or      ax, ax
        mov     ah, 0
        jz      .norx
        or      ah, 01h
.norx:  cmp     byte [overrun], 0
        je      .noov
        or      ah, 02h
        mov     byte [overrun], 0
.noov:  mov     bx, [tx_head]
        inc     bx
        and     bx, TXSIZE - 1
        cmp     bx, [tx_tail]
        je      .full
        or      ah, 20h
.full:  mov     bx, [tx_head]
        cmp     bx, [tx_tail]
        jne     .busy
        cmp     byte [tx_busy], 0
        jne     .busy
        or      ah, 40h
.busy:  mov     dx, [base]
        add     dx, 6
        in      al, dx
        or      al, 08h
        or      al, [carrier]
        sti
        ret

; AH=00h: line format from AL (length, stop bits, parity); the rate stays
; locked at the fastest, the line being a bridge, not a modem.
f_baud:
        mov     ah, al
        and     ah, 07h
        test    al, 08h
        jz      .nopar
        or      ah, 08h
        test    al, 10h
        jz      .nopar
        or      ah, 10h
.nopar: mov     al, ah
        mov     dx, [base]
        add     dx, 3
        out     dx, al
        jmp     f_status

; AH=01h: send with wait.
f_send:
        push    ax
.try:   call    tx_put
        jnc     .sent
        call    service
        pop     ax
        push    ax
        jmp     .try
.sent:  pop     ax
        jmp     f_status

; AH=02h: receive with wait.
f_recv:
        call    service
        call    rx_get
        jc      f_recv
        xor     ah, ah
        ret

; AH=04h: AX 1954h, BL the highest call, BH the revision; DTR up.
f_init:
        mov     word [bp + 0], 0500h + MAXFN
        cli
        mov     dx, [base]
        add     dx, 4
        in      al, dx
        or      al, 0Bh
        out     dx, al
        sti
        mov     ax, 1954h
        ret

f_deinit:
f_nothing:
        ret

; AH=06h: AL 0 lowers DTR, 1 raises it.
f_dtr:
        cli
        mov     ah, al
        mov     dx, [base]
        add     dx, 4
        in      al, dx
        and     al, 0FEh
        or      ah, ah
        jz      .set
        or      al, 01h
.set:   out     dx, al
        sti
        ret

; AH=07h: the timer tick: interrupt 1Ch, 18 a second, 55 ms each.
f_timer:
        mov     word [bp + 4], 55
        mov     ax, 121Ch
        ret

; AH=08h: waits until everything is sent.
f_flush:
        call    service
        cli
        mov     bx, [tx_head]
        cmp     bx, [tx_tail]
        jne     .wait
        cmp     byte [pending], 0
        jne     .wait
        mov     dx, [base]
        add     dx, 5
        in      al, dx
        test    al, 40h
        jz      .wait
        sti
        ret
.wait:  sti
        jmp     f_flush

f_purge_out:
        cli
        mov     bx, [tx_head]
        mov     [tx_tail], bx
        sti
        ret

f_purge_in:
        cli
        mov     bx, [rx_head]
        mov     [rx_tail], bx
        call    rx_check_go
        sti
        ret

; AH=0Bh: send without wait: AX 1 when taken, 0 when the buffer is full.
f_send_nowait:
        call    tx_put
        mov     ax, 0
        jc      .ret
        inc     ax
.ret:   ret

; AH=0Ch: the next byte without taking it, or FFFFh.
f_peek:
        call    service
        cli
        mov     bx, [rx_tail]
        cmp     bx, [rx_head]
        mov     ax, 0FFFFh
        je      .ret
        mov     al, [rxbuf + bx]
        xor     ah, ah
.ret:   sti
        ret

f_kpeek:
        mov     ah, 01h
        int     16h
        jnz     .key
        mov     ax, 0FFFFh
.key:   ret

f_kread:
        xor     ah, ah
        int     16h
        ret

; AH=0Fh: flow control: bit 0 obey the caller's XON/XOFF, bit 1 CTS/RTS,
; bit 3 send XON/XOFF ourselves.
f_flow:
        and     al, 0Bh
        cli
        mov     [flow], al
        test    al, 1
        jnz     .keep
        mov     byte [xoff], 0
.keep:  call    tx_kick
        sti
        ret

; AH=10h: no ^C/^K checking is done.
f_ctlck:
        xor     ax, ax
        ret

f_setcur:
        mov     ah, 02h
        xor     bh, bh
        int     10h
        ret

f_getcur:
        mov     ah, 03h
        xor     bh, bh
        int     10h
        mov     [bp + 4], dx
        ret

f_scrput:
        mov     ah, 0Eh
        xor     bh, bh
        int     10h
        ret

f_notimer:
        mov     ax, 0FFFFh
        ret

; AH=18h: up to CX bytes into ES:DI without waiting; AX the count.
f_readblk:
        call    service
        xor     dx, dx
.next:  cmp     dx, cx
        jae     .done
        push    dx
        call    rx_get
        pop     dx
        jc      .done
        stosb
        inc     dx
        jmp     .next
.done:  mov     ax, dx
        ret

; AH=19h: up to CX bytes from ES:DI into the send buffer; AX the count.
f_writeblk:
        xor     dx, dx
.next:  cmp     dx, cx
        jae     .done
        mov     al, [es:di]
        push    dx
        call    tx_put
        pop     dx
        jc      .done
        inc     di
        inc     dx
        jmp     .next
.done:  mov     ax, dx
        ret

; AH=1Bh: the driver's description, at most CX bytes into ES:DI.
f_info:
        cli
        mov     word [info_buf + 0], 19
        mov     word [info_buf + 2], 0005h
        mov     word [info_buf + 4], ident
        mov     [info_buf + 6], cs
        mov     word [info_buf + 8], RXSIZE
        call    rx_count
        mov     bx, RXSIZE - 1
        sub     bx, ax
        mov     [info_buf + 10], bx
        mov     word [info_buf + 12], TXSIZE
        mov     ax, [tx_tail]
        sub     ax, [tx_head]
        dec     ax
        and     ax, TXSIZE - 1
        mov     [info_buf + 14], ax
        mov     word [info_buf + 16], 1950h     ; 80 columns, 25 rows
        mov     byte [info_buf + 18], 0E3h      ; 38400, 8N1 as the classic code
        sti
        cmp     cx, 19
        jbe     .n
        mov     cx, 19
.n:     mov     ax, cx
        mov     si, info_buf
        rep     movsb
        ret

info_buf times 19 db 0

end_resident:

; ---------------------------------------------------------------- loading
; The buffers lie past the end of the program image, so that nothing the
; interrupt stores can reach the loading code while it still runs.

init:   mov     si, 81h
        mov     cl, [80h]
        xor     ch, ch
.arg:   jcxz    .args_done
        lodsb
        dec     cx
        cmp     al, '/'
        jne     .digit
        jcxz    .args_done
        lodsb
        dec     cx
        or      al, 20h
        cmp     al, 'c'
        jne     usage
        mov     byte [carrier], 80h
        jmp     .arg
.digit: cmp     al, ' '
        je      .arg
        cmp     al, 9
        je      .arg
        cmp     al, '1'
        jb      usage
        cmp     al, '4'
        ja      usage
        sub     al, '1'
        xor     ah, ah
        mov     [port_no], ax
        jmp     .arg
.args_done:

        ; Loaded already?
        mov     ax, 3514h
        int     21h
        cmp     word [es:bx + 6], 1954h
        jne     .fresh
        cmp     word [es:bx + 9], 'TF'
        jne     .fresh
        mov     dx, msg_loaded
        mov     ah, 09h
        int     21h
        mov     ax, 4C00h
        int     21h

.fresh: mov     bx, [port_no]
        shl     bx, 1
        mov     ax, [port_base + bx]
        push    es
        xor     dx, dx
        mov     es, dx
        mov     dx, [es:400h + bx]      ; the BIOS's own table wins
        pop     es
        or      dx, dx
        jz      .tbl
        mov     ax, dx
.tbl:   mov     [base], ax
        mov     bx, [port_no]
        mov     al, [port_irq + bx]
        mov     [irqvec], al
        mov     al, [port_mask + bx]
        mov     [irqmask], al

        mov     dx, [base]
        add     dx, 5
        in      al, dx
        cmp     al, 0FFh
        jne     .present
        mov     dx, msg_noport
        mov     ah, 09h
        int     21h
        mov     ax, 4C01h
        int     21h

.present:
        cli
        mov     dx, [base]
        add     dx, 3
        mov     al, 80h                 ; divisor 1: 115200 bit/s
        out     dx, al
        mov     dx, [base]
        mov     al, 1
        out     dx, al
        inc     dx
        xor     al, al
        out     dx, al
        mov     dx, [base]
        add     dx, 3
        mov     al, 03h                 ; 8N1
        out     dx, al
        dec     dx
        mov     al, 07h                 ; FIFO on and cleared, 1-byte trigger
        out     dx, al
        in      al, dx
        and     al, 0C0h
        cmp     al, 0C0h
        jne     .nofifo
        mov     byte [fifo], 16
        jmp     .mcr
.nofifo:
        xor     al, al
        out     dx, al
.mcr:   mov     dx, [base]
        add     dx, 4
        mov     al, 0Bh                 ; DTR, RTS, OUT2 (the interrupt line)
        out     dx, al
        mov     dx, [base]              ; nothing left over in the UART
        add     dx, 5
        in      al, dx
        inc     dx
        in      al, dx
        mov     dx, [base]
        add     dx, 2
        in      al, dx

        mov     ah, 35h
        mov     al, [irqvec]
        int     21h
        mov     [oldirq], bx
        mov     [oldirq + 2], es
        mov     ah, 25h
        mov     al, [irqvec]
        mov     dx, irq
        int     21h
        mov     ax, 3514h
        int     21h
        mov     [old14], bx
        mov     [old14 + 2], es
        mov     ax, 2514h
        mov     dx, int14
        int     21h

        in      al, 21h
        mov     ah, [irqmask]
        not     ah
        and     al, ah
        out     21h, al
        mov     dx, [base]
        inc     dx
        mov     al, 09h                 ; data received, modem status
        out     dx, al
        sti

        mov     ax, [port_no]
        add     al, '1'
        mov     [msg_com], al
        mov     dx, msg_hello
        mov     ah, 09h
        int     21h

        mov     es, [2Ch]               ; the environment is not needed
        mov     ah, 49h
        int     21h
        mov     dx, RESPARAS
        mov     ax, 3100h
        int     21h

usage:  mov     dx, msg_usage
        mov     ah, 09h
        int     21h
        mov     ax, 4C02h
        int     21h

port_base dw    3F8h, 2F8h, 3E8h, 2E8h
port_irq  db    0Ch, 0Bh, 0Ch, 0Bh
port_mask db    10h, 08h, 10h, 08h

msg_hello  db   'TFOSSIL: FOSSIL driver on COM'
msg_com    db   '1', 13, 10, '$'
msg_loaded db   'TFOSSIL: already loaded', 13, 10, '$'
msg_noport db   'TFOSSIL: no serial port there', 13, 10, '$'
msg_usage  db   'usage: TFOSSIL [/C] [1-4]', 13, 10, '$'

end_image:

rxbuf    equ    100h + ((end_image - $$ + 15) & 0FFF0h)
txbuf    equ    rxbuf + RXSIZE
RESPARAS equ    (txbuf + TXSIZE + 15) / 16
