/* Network transport: the library's UDP endpoints and receive task, datagram
 * sending from chosen local ports, and raw IPv4/UDP packets. */
#ifndef STUN_TRANSPORT_H
#define STUN_TRANSPORT_H

#include <cstdint>

#include "module/stun_context.h"
#include "module/stun_types.h"
#include "platform/zam_socket.h"

/* Both endpoints, the raw socket and the receive task. 1 when the endpoints
 * and the task are in place; the raw socket may be missing, for want of the
 * right to open it (gSTUN_ulRawSockReady 0). 0 otherwise, with nothing left
 * open and the cause in gSTUN_ulStartReason. */
uint32_t STUN_InitUDPSocket(void);
/* For a stop: tells the receive task to end and wakes it. */
void     STUN_StopReceiveTask(void);
/* Ends the receive task's wait, so that it takes up a changed wait set. */
void     STUN_WakeReceiveTask(void);
/* Closes the endpoints and the raw socket; the receive task has ended. */
void     STUN_CloseUDPSocket(void);
/* Body of the receive task; returns once told to stop. */
void     STUN_RcvUDPData(void)
    STUN_REQUIRES(!gSTUN_mtxFSM);
/* Wraps one received datagram (count: the receive call's result) from the
 * given sender and dispatches it. */
void     STUN_SendSelfMessage(uint8_t *pucBuffer, int32_t lCount, uint32_t ulSrcIP,
                              uint16_t usSrcPort)
    STUN_REQUIRES(!gSTUN_mtxFSM);
/* Where each received message goes: start-up hands the receive path the
 * dispatcher before the endpoints open. Without one, messages are dropped. */
typedef void (*STUN_MESSAGE_ENTRY)(STUN_SOCKET_MSG *pstMsg);
void     STUN_SetMessageEntry(STUN_MESSAGE_ENTRY pfnEntry);
/* The same for any thread, with a record of the caller's (room for the
 * header and STUN_PKT_BUFF_SIZE bytes); bAnswersOnly drops all but Binding
 * Responses and Binding Error Responses. */
void     STUN_HandleDatagram(uint8_t *pucBuffer, int32_t lCount, uint32_t ulSrcIP,
                             uint16_t usSrcPort, STUN_SOCKET_MSG *pstRecord, bool bAnswersOnly)
    STUN_REQUIRES(!gSTUN_mtxFSM);
/* The same for what socket ulSock of a behaviour run received: the record's
 * ulReceiverNode is ulSock + 1, so the dispatcher hands it to the run. */
void     STUN_HandleProbeDatagram(uint8_t *pucBuffer, int32_t lCount, uint32_t ulSrcIP,
                                  uint16_t usSrcPort, uint32_t ulSock, STUN_SOCKET_MSG *pstRecord)
    STUN_REQUIRES(!gSTUN_mtxFSM);

/* ---- answers at application ports ----------------------------------------
 * For servers that send a mapped-address answer to the port the request
 * came from. True when the server in use is one of those. */
bool     STUN_AnswersComeToThePort(void);
/* A STUN_GetMappedIPAttr call begins to wait: sockets may be held. */
void     STUN_OpenAnswerWindow(void);
/* Keeps a request's socket open for the waiting call. 1 when kept; 0 when
 * no call waits or there is no room, and the caller closes it. */
uint32_t STUN_HoldAnswerSocket(ZAM_SOCKET sock);
/* Reads, without waiting, what the held sockets received and dispatches
 * the answers. Only the waiting calls do this. Takes the table lock. */
void     STUN_ReadHeldAnswers(void)
    STUN_REQUIRES(!gSTUN_mtxFSM);
/* The call is over; once no call waits, no more sockets are held and the
 * held ones are closed. */
void     STUN_CloseAnswerWindow(void);

/* 1 when the whole message was sent. All rewrite the header for the wire. */
uint32_t STUN_SendUDPDataFromDefaultAddr(uint32_t ulDestIP, uint16_t usDestPort,
                                         ZAM_SOCKET sock, uint8_t *pucMsg);
uint32_t STUN_SendDataWithFromPort(uint16_t usFromPort, uint32_t ulDestIP,
                                   uint16_t usDestPort, uint8_t *pucMsg);
/* Both above frame the message as the server does, in the order in force;
 * this one in the framing and order given. */
uint32_t STUN_SendUDPDataInFraming(uint32_t ulDestIP, uint16_t usDestPort, ZAM_SOCKET sock,
                                   uint8_t *pucMsg, uint32_t ulFraming, uint32_t ulOrder);
/* An answer to a peer from the main endpoint. On the receive task, while
 * it handles a batch of datagrams, the answer is queued and leaves with the
 * batch's other answers in one call; a refused one is logged then. 1 when
 * sent or queued; the header is rewritten for the wire either way. */
uint32_t STUN_SendAnswerFromMainPort(uint32_t ulDestIP, uint16_t usDestPort, uint8_t *pucMsg,
                                     uint32_t ulFraming, uint32_t ulOrder);

/* Raw packets: 0 when sent, 1 when the send failed, 2 when not sent since
 * the raw socket is missing (the main port's beat then leaves through its
 * own endpoint). */
uint32_t STUN_SendRawHeartBeat(uint8_t *pucMsg, uint32_t ulLength, uint32_t ulSrcIP,
                               uint16_t usSrcPort);

/* ---- raw packet construction --------------------------------------------
 * Packet buffer: IPv4 header (20, no options), UDP header (8), payload. */
#define STUN_RAW_BUFF_SIZE     1500u
#define STUN_RAW_IP_HDR_LEN    20u
#define STUN_RAW_UDP_HDR_LEN   8u
#define STUN_RAW_HDRS_LEN      (STUN_RAW_IP_HDR_LEN + STUN_RAW_UDP_HDR_LEN)
#define STUN_RAW_MAX_PAYLOAD   (STUN_RAW_BUFF_SIZE - STUN_RAW_HDRS_LEN)
#define STUN_RAW_PSEUDO_LEN    12u
#define STUN_RAW_IP_ID         0x1234u
#define STUN_RAW_IP_TTL        128u
#define STUN_IPPROTO_UDP       17u

/* One packet on its way through the building steps. Addresses and ports
 * are in network order. */
typedef struct STUN_RAW_PACKET {
    ZAM_SOCKET     ulSock;
    const uint8_t *pucPayload;
    uint32_t       ulPayloadLength;
    uint32_t       ulSrcIP;
    uint16_t       usSrcPort;
    uint32_t       ulDestIP;
    uint16_t       usDestPort;
    uint8_t       *pucPacket;     /* STUN_RAW_BUFF_SIZE bytes, payload at 28 */
} STUN_RAW_PACKET;

/* Builds one packet (addresses network order, ports host order) and sends
 * it; a payload past STUN_RAW_MAX_PAYLOAD is refused with 1. */
uint32_t STUN_BuildRawPacket(ZAM_SOCKET sock, const uint8_t *pucPayload, uint32_t ulLength,
                             uint32_t ulSrcIP, uint16_t usSrcPort, uint32_t ulDestIP,
                             uint16_t usDestPort);
/* The UDP header at offset 20, checksum over the pseudo-header included. */
void     STUN_BuildUDPHeader(STUN_RAW_PACKET *pstPacket);
/* The IPv4 header at offset 0 with its checksum. */
void     STUN_BuildIPHeader(STUN_RAW_PACKET *pstPacket, uint8_t ucProtocol);
/* 0 when the platform took the packet, 1 when the send failed. */
uint32_t STUN_SendPacket(const STUN_RAW_PACKET *pstPacket);
/* RFC 1071 checksum; words read, and the result meant to be stored, in
 * host order, which makes the stored bytes right in network order. */
uint16_t STUN_InternetChecksum(const uint8_t *pucData, int32_t lCount);

/* ---- shared-secret exchange over TCP ------------------------------------- */
/* Connects from the library's address (port 3478 when free) to
 * ulDestIP:usDestPort, sends the message and receives the one answer into
 * gSTUN_pcTCPSockPktBuff, *pstAnswer telling its bytes and order. Connect
 * and receive each give up after a bounded time. 1 when an answer came, the
 * connection then left open for STUN_CloseTcpExchange; 0 otherwise, closed,
 * with *ppcWhy saying why. It waits: the caller holds no table lock. */
uint32_t STUN_SendTcpData(uint32_t ulDestIP, uint16_t usDestPort, uint8_t *pucMsg,
                          STUN_MSG_INFO *pstAnswer, const char **ppcWhy)
    STUN_REQUIRES(!gSTUN_mtxFSM);
/* Closes the answered connection once the server has closed its side (or
 * after a bounded wait), so the next exchange finds port 3478 free. */
void     STUN_CloseTcpExchange(void)
    STUN_EXCLUDES(gSTUN_mtxFSM);
/* Test seam: the address the TCP socket binds to in place of the
 * library's own; 0 restores it. Not exported. */
void     STUN_SetTcpLocalAddress(uint32_t ulLocalIP);

#endif /* STUN_TRANSPORT_H */
