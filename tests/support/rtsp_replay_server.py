#!/usr/bin/env python3
"""A scripted RTSP server for interoperability tests: it answers with the reply texts that real
cameras and servers were seen to send (each case below names where its text was published), and
streams real RTP made from a clip that the test encodes with the ffmpeg program.

Usage: rtsp_replay_server.py CASE --clip-dir DIR [--user U --password P] [--fps N]
DIR holds clip.h264 (Annex B, an access unit delimiter before every picture) and the tone in
tone.alaw, tone.mulaw, tone.g726le (RFC 3551 packing) and tone.g726be (AAL2 packing).

Prints "PORT <n>" once listening, then one line per event the test may check:
  REQUEST <method> <url>      every RTSP request
  STATUS <code> <method>      every reply status
  PLAYING <udp|tcp> <tracks>  media starts for a session
  RTCP <udp|tcp> <user agent> the first RTCP packet of a connection's session from its client
  MCTP <first line>           a connection that speaks the camera line protocol instead of RTSP
Stops when its standard input closes. Python 3 standard library only.
"""
import argparse
import base64
import hashlib
import os
import random
import select
import socket
import socketserver
import sys
import threading
import time
import urllib.parse

urllib.parse.uses_relative.append('rtsp')
urllib.parse.uses_netloc.append('rtsp')

OUT_LOCK = threading.Lock()


def emit(line):
    with OUT_LOCK:
        sys.stdout.write(line + '\n')
        sys.stdout.flush()


# ---------------------------------------------------------------------------------------------
# Reply texts. Every case keeps the published header names, their order and spelling, the
# published SDP lines and challenge values. What a loopback test has to change is said beside
# it: the sprop-parameter-sets and profile of the clip ({sprop}, {profile}), the address the
# test server really listens on ({hostport}), and the payload of media the clip does not have.
# ---------------------------------------------------------------------------------------------

LIVE555_DATE = 'Date: Sat, Jun 27 2015 15:16:40 GMT'

CASES = {
    # Audio listed before video. Reply of a restreaming server published in
    # https://github.com/koush/scrypted/issues/1018 ("response headers RTSP/1.0 200 OK ...");
    # there the profile is RTP/SAVPF with a=crypto and a=rtcp lines, here plain RTP/AVP without them.
    'audio_first': dict(
        path='/',
        headers_describe=['Content-Base: {url}', 'Content-Type: application/sdp', '{cseq}',
                          'Content-Length: {length}'],
        cseq='CSeq',
        sdp=['v=0', 'o=Wantajobinstead? 1529310922 1529310923 IN IP4', 's=Wantajobinstead?',
             'c=IN IP4 127.0.0.1', 't=0 0',
             'm=audio 0 RTP/AVP 0', 'a=control:trackID=0', 'a=rtpmap:0 PCMU/8000', 'a=ptime:20',
             'm=video 0 RTP/AVP 99', 'a=control:trackID=1', 'a=rtpmap:99 H264/90000',
             'a=fmtp:99 packetization-mode=1;profile-level-id={profile};sprop-parameter-sets={sprop}'],
        tracks={'trackID=0': ('audio', 0, 'mulaw'), 'trackID=1': ('video', 99, None)},
    ),
    # Static payload type 0 without an rtpmap line, relative controls "track1"/"track2" and a
    # Content-Base with a trailing slash: a camera reply logged in
    # https://github.com/ZoneMinder/zoneminder/issues/911 (DESCRIBE response header and SDP).
    'static_pt0_no_rtpmap': dict(
        path='/live2.sdp',
        headers_describe=['{cseq}', LIVE555_DATE, 'Content-Base: {url}/', 'Content-Type: application/sdp',
                          'Content-Length: {length}'],
        cseq='CSeq',
        sdp=['v=0', 'o=- 1435406388601945 1 IN IP4 192.168.10.20', 's=RTSP/RTP stream 2 from Margarete3',
             'i=live2.sdp with v2.0', 't=0 0', 'a=type:broadcast', 'a=control:*', 'a=range:npt=0-',
             'a=x-qt-text-nam:RTSP/RTP stream 2 from Margarete3', 'a=x-qt-text-inf:live2.sdp',
             'm=video 0 RTP/AVP 96', 'c=IN IP4 0.0.0.0', 'b=AS:300', 'a=rtpmap:96 H264/90000',
             'a=fmtp:96 packetization-mode=1;profile-level-id={profile};sprop-parameter-sets={sprop}',
             'a=control:track1', 'm=audio 0 RTP/AVP 0', 'c=IN IP4 0.0.0.0', 'b=AS:64', 'a=control:track2'],
        tracks={'track1': ('video', 96, None), 'track2': ('audio', 0, 'mulaw')},
        setup_style='live555',
    ),
    # Static payload type 8 without an rtpmap line (legal: RFC 3551 section 6, RFC 8866 5.14;
    # seen from WebRTC peers in https://github.com/pion/sdp/pull/165). The rest is the reply of
    # the camera in https://github.com/bluenviron/gortsplib/issues/479 with its rtpmap:8 removed.
    'static_pt8_no_rtpmap': dict(
        path='/cam/realmonitor',
        headers_describe=['{cseq}', 'Cache-Control: must-revalidate', 'Content-Base: {url}/',
                          'Content-Length: {length}', 'Content-Type: application/sdp', 'X-Accept-Dynamic-Rate: 1'],
        cseq='CSeq',
        sdp=['v=0', 'o=- 2273421142 2273421142 IN IP4 0.0.0.0', 's=Media Server', 'c=IN IP4 0.0.0.0',
             't=0 0', 'a=control:*', 'a=range:npt=now-',
             'm=video 0 RTP/AVP 96', 'a=control:trackID=0', 'a=framerate:25.000000', 'a=rtpmap:96 H264/90000',
             'a=fmtp:96 packetization-mode=1;profile-level-id={profile};sprop-parameter-sets={sprop}',
             'a=recvonly', 'm=audio 0 RTP/AVP 8', 'a=control:trackID=1', 'a=recvonly'],
        tracks={'trackID=0': ('video', 96, None), 'trackID=1': ('audio', 8, 'alaw')},
    ),
    # A static type under another name with a channel count. The "/1" form is as published in
    # https://github.com/tmakkonen/sipcmd/issues/52 (a=rtpmap:8 PCMA/8000/1); the name PCMU on
    # type 8 as reported from the field for this library. The payload is what the name says
    # (mu-law), which is how the ffmpeg program reads it. Reply around it: the LIVE555-based
    # camera of ZoneMinder issue 911 above.
    'pt8_named_pcmu': dict(
        path='/live2.sdp',
        headers_describe=['{cseq}', LIVE555_DATE, 'Content-Base: {url}/', 'Content-Type: application/sdp',
                          'Content-Length: {length}'],
        cseq='CSeq',
        sdp=['v=0', 'o=- 1435406388601945 1 IN IP4 192.168.10.20', 's=RTSP/RTP stream 2 from Margarete3',
             't=0 0', 'a=type:broadcast', 'a=control:*', 'a=range:npt=0-',
             'm=video 0 RTP/AVP 96', 'c=IN IP4 0.0.0.0', 'b=AS:300', 'a=rtpmap:96 H264/90000',
             'a=fmtp:96 packetization-mode=1;profile-level-id={profile};sprop-parameter-sets={sprop}',
             'a=control:track1', 'm=audio 0 RTP/AVP 8', 'c=IN IP4 0.0.0.0', 'b=AS:64',
             'a=rtpmap:8 PCMU/8000/1', 'a=control:track2'],
        tracks={'track1': ('video', 96, None), 'track2': ('audio', 8, 'mulaw')},
        setup_style='live555',
    ),
    # G.726-32 on a dynamic type with a doubled blank after it, as the camera in
    # https://github.com/djwackey/dorsvr/issues/12 describes it ("a=rtpmap:97  G726-32/8000");
    # here on type 96 (the video, JPEG on 26 there, is H.264 on 97). RFC 3551 packing.
    'g726_pt96': dict(
        path='/user=admin&password=&channel=1&stream=0',
        headers_describe=['{cseq}', 'Content-Base: {url}/', 'Content-Type: application/sdp',
                          'Content-Length: {length}'],
        cseq='CSeq',
        sdp=['v=0', 'o=- 2208990726 2208990736 IN IP4 127.0.0.1', 's=Video Server Session',
             'c=IN IP4 0.0.0.0', 't=0 0', 'a=control:*', 'a=range:npt=0-',
             'm=video 0 RTP/AVP 97', 'c=IN IP4 0.0.0.0', 'a=rtpmap:97 H264/90000',
             'a=fmtp:97 packetization-mode=1;profile-level-id={profile};sprop-parameter-sets={sprop}',
             'a=control:trackID=1', 'm=audio 0 RTP/AVP 96', 'a=rtpmap:96  G726-32/8000', 'a=fmtp:96',
             'c=IN IP4 0.0.0.0', 'a=control:trackID=2'],
        tracks={'trackID=1': ('video', 97, None), 'trackID=2': ('audio', 96, 'g726le')},
    ),
    # The AAL2 name of G.726-32 (RFC 3551 4.5.4: codewords packed from the most significant bit),
    # as GStreamer's payloader names it by default; reply of the dorsvr camera above, type 97.
    'aal2_g726': dict(
        path='/user=admin&password=&channel=1&stream=0',
        headers_describe=['{cseq}', 'Content-Base: {url}/', 'Content-Type: application/sdp',
                          'Content-Length: {length}'],
        cseq='CSeq',
        sdp=['v=0', 'o=- 2208990726 2208990736 IN IP4 127.0.0.1', 's=Video Server Session',
             'c=IN IP4 0.0.0.0', 't=0 0', 'a=control:*', 'a=range:npt=0-',
             'm=video 0 RTP/AVP 96', 'c=IN IP4 0.0.0.0', 'a=rtpmap:96 H264/90000',
             'a=fmtp:96 packetization-mode=1;profile-level-id={profile};sprop-parameter-sets={sprop}',
             'a=control:trackID=1', 'm=audio 0 RTP/AVP 97', 'a=rtpmap:97 AAL2-G726-32/8000', 'a=fmtp:97',
             'c=IN IP4 0.0.0.0', 'a=control:trackID=2'],
        tracks={'trackID=1': ('video', 96, None), 'trackID=2': ('audio', 97, 'g726be')},
    ),
    # Basic only. Challenge as published in https://mo4tech.com/?p=122880 ("WWW-Authenticate:
    # Basic realm="RTSPD"", doubled blanks kept); SDP of the Dahua-style reply of gortsplib #479.
    'basic_only': dict(
        path='/cam/realmonitor',
        auth=dict(scheme='Basic', challenges=['WWW-Authenticate:  Basic  realm="RTSPD"']),
        headers_describe=['{cseq}', 'Content-Base: {url}/', 'Content-Length: {length}',
                          'Content-Type: application/sdp'],
        cseq='CSeq',
        sdp=['v=0', 'o=- 2273421142 2273421142 IN IP4 0.0.0.0', 's=Media Server', 'c=IN IP4 0.0.0.0',
             't=0 0', 'a=control:*', 'a=range:npt=now-',
             'm=video 0 RTP/AVP 96', 'a=control:trackID=0', 'a=rtpmap:96 H264/90000',
             'a=fmtp:96 packetization-mode=1;profile-level-id={profile};sprop-parameter-sets={sprop}',
             'a=recvonly', 'm=audio 0 RTP/AVP 8', 'a=control:trackID=1', 'a=rtpmap:8 PCMA/8000', 'a=recvonly'],
        tracks={'trackID=0': ('video', 96, None), 'trackID=1': ('audio', 8, 'alaw')},
    ),
    # Digest with qop: the challenge of RFC 2617 section 3.5 (realm "testrealm@host.com",
    # qop="auth,auth-int", its nonce and opaque); reply body of the gortsplib #479 camera.
    'digest_qop_auth': dict(
        path='/cam/realmonitor',
        auth=dict(scheme='Digest', qop=True, realm='testrealm@host.com',
                  nonces=['dcd98b7102dd2f0e8b11d0f600bfb0c093'],
                  challenges=['WWW-Authenticate: Digest realm="testrealm@host.com", qop="auth,auth-int", '
                              'nonce="{nonce}", opaque="5ccc069c403ebaf9f0171e9517f40e41"']),
        headers_describe=['{cseq}', 'Content-Base: {url}/', 'Content-Length: {length}',
                          'Content-Type: application/sdp'],
        cseq='CSeq',
        sdp=['v=0', 'o=- 2273421142 2273421142 IN IP4 0.0.0.0', 's=Media Server', 'c=IN IP4 0.0.0.0',
             't=0 0', 'a=control:*', 'a=range:npt=now-',
             'm=video 0 RTP/AVP 96', 'a=control:trackID=0', 'a=rtpmap:96 H264/90000',
             'a=fmtp:96 packetization-mode=1;profile-level-id={profile};sprop-parameter-sets={sprop}',
             'a=recvonly', 'm=audio 0 RTP/AVP 8', 'a=control:trackID=1', 'a=rtpmap:8 PCMA/8000', 'a=recvonly'],
        tracks={'trackID=0': ('video', 96, None), 'trackID=1': ('audio', 8, 'alaw')},
    ),
    # MD5-sess (RFC 2617 3.2.2.2): the RFC 2617 3.5 challenge with algorithm=MD5-sess, which
    # that section defines for the same header.
    'digest_md5_sess': dict(
        path='/cam/realmonitor',
        auth=dict(scheme='Digest', qop=True, algorithm='MD5-sess', realm='testrealm@host.com',
                  nonces=['dcd98b7102dd2f0e8b11d0f600bfb0c093'],
                  challenges=['WWW-Authenticate: Digest realm="testrealm@host.com", qop="auth", '
                              'algorithm=MD5-sess, nonce="{nonce}", opaque="5ccc069c403ebaf9f0171e9517f40e41"']),
        headers_describe=['{cseq}', 'Content-Base: {url}/', 'Content-Length: {length}',
                          'Content-Type: application/sdp'],
        cseq='CSeq',
        sdp=['v=0', 'o=- 2273421142 2273421142 IN IP4 0.0.0.0', 's=Media Server', 'c=IN IP4 0.0.0.0',
             't=0 0', 'a=control:*', 'm=video 0 RTP/AVP 96', 'a=control:trackID=0', 'a=rtpmap:96 H264/90000',
             'a=fmtp:96 packetization-mode=1;profile-level-id={profile};sprop-parameter-sets={sprop}',
             'm=audio 0 RTP/AVP 8', 'a=control:trackID=1', 'a=rtpmap:8 PCMA/8000'],
        tracks={'trackID=0': ('video', 96, None), 'trackID=1': ('audio', 8, 'alaw')},
    ),
    # SHA-256 only: the first challenge of RFC 7616 section 3.9.1 (its MD5 alternative left out),
    # also published as test data in the ouistiti web server (tests/error401Digest_rs.txt). It is
    # asked on every request, OPTIONS too, so curl (which speaks SHA-256) can check it.
    'digest_sha256': dict(
        path='/cam/realmonitor',
        auth=dict(scheme='Digest', qop=True, algorithm='SHA-256', realm='http-auth@example.org',
                  nonces=['7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v'], options=True,
                  challenges=['WWW-Authenticate: Digest realm="http-auth@example.org", qop="auth, auth-int", '
                              'algorithm=SHA-256, nonce="{nonce}", opaque="FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS"']),
        headers_describe=['{cseq}', 'Content-Base: {url}/', 'Content-Length: {length}',
                          'Content-Type: application/sdp'],
        cseq='CSeq',
        sdp=['v=0', 'o=- 2273421142 2273421142 IN IP4 0.0.0.0', 's=Media Server', 'c=IN IP4 0.0.0.0',
             't=0 0', 'a=control:*', 'm=video 0 RTP/AVP 96', 'a=control:trackID=0', 'a=rtpmap:96 H264/90000',
             'a=fmtp:96 packetization-mode=1;profile-level-id={profile};sprop-parameter-sets={sprop}',
             'm=audio 0 RTP/AVP 8', 'a=control:trackID=1', 'a=rtpmap:8 PCMA/8000'],
        tracks={'trackID=0': ('video', 96, None), 'trackID=1': ('audio', 8, 'alaw')},
    ),
    # Digest and Basic offered together, of which only Digest is accepted: challenge headers as
    # published in https://github.com/google/ExoPlayer/issues/9800 (Digest with stale="FALSE",
    # then Basic, "Date:" with two blanks); a camera that offers Basic and then refuses it is
    # https://github.com/koush/scrypted/issues/1835. Reply body of the Hikvision camera of
    # https://github.com/mpromonet/webrtc-streamer/issues/138 (relative controls here).
    'several_challenges': dict(
        path='/Streaming/channels/102',
        auth=dict(scheme='Digest', realm='IP Camera(C1214)', nonces=['0191a41d87c28cd52b3e9c8adc99291c'],
                  challenges=['WWW-Authenticate: Digest realm="IP Camera(C1214)", nonce="{nonce}", stale="FALSE"',
                              'WWW-Authenticate: Basic realm="IP Camera(C1214)"',
                              'Date:  Tue, Dec 21 2021 12:08:36 GMT']),
        headers_describe=['{cseq}', 'Content-Type: application/sdp', 'Content-Base: {url}/',
                          'Content-Length: {length}'],
        cseq='CSeq',
        sdp=['v=0', 'o=- 1534930022996637 1534930022996637 IN IP4 192.168.1.4', 's=Media Presentation',
             'e=NONE', 'b=AS:5050', 't=0 0', 'a=control:{url}/',
             'm=video 0 RTP/AVP 96', 'c=IN IP4 0.0.0.0', 'b=AS:5000', 'a=recvonly', 'a=x-dimensions:320,240',
             'a=control:{url}/trackID=1', 'a=rtpmap:96 H264/90000',
             'a=fmtp:96 profile-level-id={profile}; packetization-mode=1; sprop-parameter-sets={sprop}',
             'm=audio 0 RTP/AVP 8', 'c=IN IP4 0.0.0.0', 'b=AS:50', 'a=recvonly',
             'a=control:{url}/trackID=2', 'a=rtpmap:8 PCMA/8000'],
        tracks={'trackID=1': ('video', 96, None), 'trackID=2': ('audio', 8, 'alaw')},
    ),
    # stale=TRUE: the nonce expires after its first use, and the next request that brings it is
    # refused as stale with a new nonce (RFC 2617 3.2.1),
    # in the header form of the camera in https://github.com/AlexxIT/go2rtc/issues/2232.
    'stale_nonce': dict(
        path='/Streaming/Channels/101',
        auth=dict(scheme='Digest', realm='b4a38201a73f',
                  nonces=['739ee6c7ea93532ef87d5f319b155537', '2a42927df1739be4565e0f8253075f46'],
                  challenges=['WWW-Authenticate: Digest realm="b4a38201a73f", nonce="{nonce}", stale="{stale}"']),
        headers_describe=['{cseq}', 'Content-Type: application/sdp', 'Content-Base: {url}/',
                          'Content-Length: {length}'],
        cseq='CSeq',
        sdp=['v=0', 'o=- 1534930022996637 1534930022996637 IN IP4 192.168.1.4', 's=Media Presentation',
             'e=NONE', 'b=AS:5050', 't=0 0', 'a=control:{url}/',
             'm=video 0 RTP/AVP 96', 'c=IN IP4 0.0.0.0', 'b=AS:5000', 'a=recvonly',
             'a=control:{url}/trackID=1', 'a=rtpmap:96 H264/90000',
             'a=fmtp:96 profile-level-id={profile}; packetization-mode=1; sprop-parameter-sets={sprop}',
             'm=audio 0 RTP/AVP 0', 'c=IN IP4 0.0.0.0', 'a=recvonly', 'a=control:{url}/trackID=2',
             'a=rtpmap:0 PCMU/8000'],
        tracks={'trackID=1': ('video', 96, None), 'trackID=2': ('audio', 0, 'mulaw')},
    ),
    # A 401 first on SETUP (DESCRIBE was open), as the camera of ExoPlayer issue 9800 answered
    # once its DESCRIBE had passed ("it's now SETUP 401"); same challenge text.
    'auth_on_setup': dict(
        path='/Streaming/channels/102',
        auth=dict(scheme='Digest', realm='IP Camera(C1214)', nonces=['a0f8116631ca25c24d7ca559e253ad97'],
                  methods=('SETUP', 'PLAY', 'TEARDOWN', 'GET_PARAMETER', 'SET_PARAMETER', 'PAUSE'),
                  challenges=['WWW-Authenticate: Digest realm="IP Camera(C1214)", nonce="{nonce}", stale="FALSE"',
                              'WWW-Authenticate: Basic realm="IP Camera(C1214)"']),
        headers_describe=['{cseq}', 'Content-Type: application/sdp', 'Content-Base: {url}/',
                          'Content-Length: {length}'],
        cseq='CSeq',
        sdp=['v=0', 'o=- 1534930022996637 1534930022996637 IN IP4 192.168.1.4', 's=Media Presentation',
             'e=NONE', 't=0 0', 'a=control:{url}/',
             'm=video 0 RTP/AVP 96', 'c=IN IP4 0.0.0.0', 'a=recvonly', 'a=control:{url}/trackID=1',
             'a=rtpmap:96 H264/90000',
             'a=fmtp:96 profile-level-id={profile}; packetization-mode=1; sprop-parameter-sets={sprop}',
             'm=audio 0 RTP/AVP 8', 'c=IN IP4 0.0.0.0', 'a=recvonly', 'a=control:{url}/trackID=2',
             'a=rtpmap:8 PCMA/8000'],
        tracks={'trackID=1': ('video', 96, None), 'trackID=2': ('audio', 8, 'alaw')},
    ),
    # A 401 first on PLAY (DESCRIBE and SETUP open): the same camera family protecting only the
    # stream (RFC 2326 section 14 allows a challenge on any request).
    'auth_on_play': dict(
        path='/Streaming/channels/102',
        auth=dict(scheme='Digest', realm='IP Camera(C1214)', nonces=['a0f8116631ca25c24d7ca559e253ad97'],
                  methods=('PLAY', 'TEARDOWN', 'GET_PARAMETER', 'SET_PARAMETER', 'PAUSE'),
                  challenges=['WWW-Authenticate: Digest realm="IP Camera(C1214)", nonce="{nonce}", stale="FALSE"',
                              'WWW-Authenticate: Basic realm="IP Camera(C1214)"']),
        headers_describe=['{cseq}', 'Content-Type: application/sdp', 'Content-Base: {url}/',
                          'Content-Length: {length}'],
        cseq='CSeq',
        sdp=['v=0', 'o=- 1534930022996637 1534930022996637 IN IP4 192.168.1.4', 's=Media Presentation',
             'e=NONE', 't=0 0', 'a=control:{url}/',
             'm=video 0 RTP/AVP 96', 'c=IN IP4 0.0.0.0', 'a=recvonly', 'a=control:{url}/trackID=1',
             'a=rtpmap:96 H264/90000',
             'a=fmtp:96 profile-level-id={profile}; packetization-mode=1; sprop-parameter-sets={sprop}',
             'm=audio 0 RTP/AVP 8', 'c=IN IP4 0.0.0.0', 'a=recvonly', 'a=control:{url}/trackID=2',
             'a=rtpmap:8 PCMA/8000'],
        tracks={'trackID=1': ('video', 96, None), 'trackID=2': ('audio', 8, 'alaw')},
    ),
    # TCP only: a UDP SETUP is answered "461 Unsupported Transport" with a Session header, as
    # the server in https://github.com/mpromonet/webrtc-streamer/issues/650 does ("Server:
    # gortsplib"); its DESCRIBE reply form is that of https://github.com/bluenviron/mediamtx/issues/2908.
    'tcp_only': dict(
        path='/people/fall_detect',
        transports=('tcp',),
        server='gortsplib',
        headers_describe=['{cseq}', 'Content-Base: {url}/', 'Content-Length: {length}',
                          'Content-Type: application/sdp', 'Server: gortsplib'],
        cseq='CSeq',
        sdp=['v=0', 'o=- 0 0 IN IP4 127.0.0.1', 's=Stream', 'c=IN IP4 0.0.0.0', 't=0 0',
             'm=video 0 RTP/AVP 96', 'a=control:trackID=0', 'a=rtpmap:96 H264/90000',
             'a=fmtp:96 packetization-mode=1; sprop-parameter-sets={sprop}; profile-level-id={profile}',
             'm=audio 0 RTP/AVP 8', 'a=control:trackID=1', 'a=rtpmap:8 PCMA/8000'],
        tracks={'trackID=0': ('video', 96, None), 'trackID=1': ('audio', 8, 'alaw')},
        setup_style='gortsplib',
        unsupported='RTSP/1.0 461 Unsupported Transport\r\n{cseq}\r\nServer: gortsplib\r\nSession: {session}\r\n\r\n',
    ),
    # UDP only: an interleaved SETUP is answered "461 Unsupported transport", as the camera in
    # https://github.com/CarGuo/GSYVideoPlayer/issues/3197 answered "Transport:
    # RTP/AVP/TCP;unicast;interleaved=0-1" (the server of https://github.com/scottlamb/retina/issues/103
    # likewise); reply texts of the LIVE555-based camera of ZoneMinder issue 911.
    'udp_only': dict(
        path='/11',
        transports=('udp',),
        headers_describe=['{cseq}', LIVE555_DATE, 'Content-Base: {url}/', 'Content-Type: application/sdp',
                          'Content-Length: {length}'],
        cseq='CSeq',
        sdp=['v=0', 'o=- 1435406388601945 1 IN IP4 192.168.100.107', 's=RTSP/RTP stream from IPNC',
             't=0 0', 'a=type:broadcast', 'a=control:*', 'a=range:npt=0-',
             'm=video 0 RTP/AVP 96', 'c=IN IP4 0.0.0.0', 'b=AS:300', 'a=rtpmap:96 H264/90000',
             'a=fmtp:96 packetization-mode=1;profile-level-id={profile};sprop-parameter-sets={sprop}',
             'a=control:trackID=0', 'm=audio 0 RTP/AVP 0', 'c=IN IP4 0.0.0.0', 'b=AS:64',
             'a=rtpmap:0 PCMU/8000', 'a=control:trackID=1'],
        tracks={'trackID=0': ('video', 96, None), 'trackID=1': ('audio', 0, 'mulaw')},
        setup_style='live555',
        unsupported='RTSP/1.0 461 Unsupported transport\r\n{cseq}\r\n' + LIVE555_DATE + '\r\n\r\n',
    ),
    # A session identifier of 256 characters (RFC 7826 section 18.49 allows 1 to 256; RFC 2326
    # sets no limit), in the header form "Session: <id>;timeout=60" published in
    # https://github.com/bluenviron/mediamtx/issues/815.
    'long_session_id': dict(
        path='/mystream',
        server='gortsplib',
        session=('7c9e6679-7425-40de-944b-e07fc1f90ae7' * 8)[:256],
        headers_describe=['{cseq}', 'Content-Base: {url}/', 'Content-Length: {length}',
                          'Content-Type: application/sdp', 'Server: gortsplib'],
        cseq='CSeq',
        sdp=['v=0', 'o=- 0 0 IN IP4 127.0.0.1', 's=Stream', 'c=IN IP4 0.0.0.0', 't=0 0',
             'm=video 0 RTP/AVP 96', 'a=control:trackID=0', 'a=rtpmap:96 H264/90000',
             'a=fmtp:96 packetization-mode=1; sprop-parameter-sets={sprop}; profile-level-id={profile}',
             'm=audio 0 RTP/AVP 8', 'a=control:trackID=1', 'a=rtpmap:8 PCMA/8000'],
        tracks={'trackID=0': ('video', 96, None), 'trackID=1': ('audio', 8, 'alaw')},
        setup_style='gortsplib',
    ),
    # Named track controls (trackID=video / trackID=audio) and an audio track the library does
    # not play (AAC, with its fmtp on the wrong type as published): the Hikvision reply in
    # https://github.com/bluenviron/mediacommon/issues/144. No AAC payload is sent.
    'named_controls': dict(
        path='/Streaming/Channels/101',
        headers_describe=['{cseq}', 'Content-Length: {length}', 'Content-Type: application/sdp',
                          'Date: Mon, 19 Aug 2024 07:23:34 GMT'],
        cseq='CSeq',
        sdp=['v=0', 'o=- 1109162014219182 0 IN IP4 0.0.0.0', 's=HIK Media Server V5.03.010',
             'i=HIK Media Server Session Description : standard', 'e=NONE', 'c=IN IP4 0.0.0.0', 'b=AS:2080',
             't=0 0', 'a=control:*', 'a=range:npt=now-',
             'm=video 0 RTP/AVP 96', 'i=Video Media', 'b=AS:2048', 'a=recvonly', 'a=control:trackID=video',
             'a=rtpmap:96 H264/90000', 'a=fmtp:96 profile-level-id={profile};packetization-mode=1;sprop-parameter-sets={sprop}',
             'm=audio 0 RTP/AVP 104', 'i=Audio Media', 'b=AS:32', 'a=recvonly', 'a=control:trackID=audio',
             'a=rtpmap:104 MPEG4-GENERIC/16000',
             'a=fmtp:97 streamtype=5;profile-level-id=1;mode=AAC-hbr;sizelength=13;indexlength=3;indexdeltalength=3;config=1408',
             'a=appversion:1.0'],
        tracks={'trackID=video': ('video', 96, None), 'trackID=audio': ('audio', 104, None)},
    ),
    # Absolute controls at session and media level, the DESCRIBE reply arriving in two parts
    # (188 bytes of headers, then the rest), as the Hikvision camera in
    # https://github.com/mpromonet/webrtc-streamer/issues/138 sent it ("Have received 188 total
    # bytes ... awaiting 633 bytes more"). The published text was cut after the video section;
    # the audio section follows the same form. Credentials in its URLs are left out.
    'absolute_controls': dict(
        path='/h264/ch1/main/av_stream',
        split_describe=True,
        headers_describe=['{cseq}', 'Content-Type: application/sdp', 'Content-Base: {url}/',
                          'Content-Length: {length}'],
        cseq='CSeq',
        sdp=['v=0', 'o=- 1534930022996637 1534930022996637 IN IP4 192.168.1.4', 's=Media Presentation',
             'e=NONE', 'b=AS:5050', 't=0 0', 'a=control:{url}/',
             'm=video 0 RTP/AVP 96', 'c=IN IP4 0.0.0.0', 'b=AS:5000', 'a=recvonly', 'a=x-dimensions:320,240',
             'a=control:{url}/trackID=1', 'a=rtpmap:96 H264/90000',
             'a=fmtp:96 profile-level-id={profile}; packetization-mode=1; sprop-parameter-sets={sprop}',
             'a=Media_header:MEDIAINFO=494D4B48010200000400000100000000000000000000000000000000000000000000000000000000;',
             'm=audio 0 RTP/AVP 0', 'c=IN IP4 0.0.0.0', 'b=AS:50', 'a=recvonly',
             'a=control:{url}/trackID=2', 'a=rtpmap:0 PCMU/8000'],
        tracks={'trackID=1': ('video', 96, None), 'trackID=2': ('audio', 0, 'mulaw')},
    ),
    # Content-Base naming another host and no port (the camera's own address behind NAT), as the
    # LIVE555-based camera in https://github.com/scottlamb/retina/issues/17 sent it
    # (request rtsp://192.168.1.48:554/h264Preview_01_main, Content-Base
    # rtsp://192.168.1.48/h264Preview_01_main/). Its AAC audio track is not streamed.
    'content_base': dict(
        path='/h264Preview_01_main',
        headers_describe=['{cseq}', 'Date: Wed, Aug 25 2021 02:21:10 GMT',
                          'Content-Base: rtsp://192.168.1.48/h264Preview_01_main/', 'Content-Type: application/sdp',
                          'Content-Length: {length}'],
        cseq='CSeq',
        sdp=['v=0', 'o=- 1629795645777963 1 IN IP4 192.168.1.48', 's=Session streamed by "preview"',
             'i=h264Preview_01_main', 't=0 0', 'a=tool:LIVE555 Streaming Media v2013.04.08', 'a=type:broadcast',
             'a=control:*', 'a=range:npt=0-', 'a=x-qt-text-nam:Session streamed by "preview"',
             'a=x-qt-text-inf:h264Preview_01_main',
             'm=video 0 RTP/AVP 96', 'c=IN IP4 0.0.0.0', 'b=AS:500', 'a=rtpmap:96 H264/90000',
             'a=fmtp:96 packetization-mode=1;profile-level-id={profile};sprop-parameter-sets={sprop}',
             'a=control:trackID=1', 'm=audio 0 RTP/AVP 97', 'c=IN IP4 0.0.0.0', 'b=AS:256',
             'a=rtpmap:97 MPEG4-GENERIC/16000',
             'a=fmtp:97 streamtype=5;profile-level-id=15;mode=AAC-hbr;sizelength=13;indexlength=3;indexdeltalength=3;config=1408',
             'a=control:trackID=2'],
        tracks={'trackID=1': ('video', 96, None), 'trackID=2': ('audio', 97, None)},
        setup_style='live555',
    ),
    # A query string in the address and in the Content-Base, which ends "...&subtype=0/", with
    # an ONVIF metadata track: the camera reply of https://github.com/bluenviron/gortsplib/issues/479
    # (its back-channel audio section, cut in the publication, left out).
    'query_string': dict(
        path='/cam/realmonitor?channel=1&subtype=0',
        headers_describe=['{cseq}', 'Cache-Control: must-revalidate', 'Content-Base: {url}/',
                          'Content-Length: {length}', 'Content-Type: application/sdp', 'X-Accept-Dynamic-Rate: 1'],
        cseq='CSeq',
        sdp=['v=0', 'o=- 2273421142 2273421142 IN IP4 0.0.0.0', 's=Media Server', 'c=IN IP4 0.0.0.0',
             't=0 0', 'a=control:*', 'a=packetization-supported:DH', 'a=rtppayload-supported:DH',
             'a=range:npt=now-', 'a=x-packetization-supported:IV', 'a=x-rtppayload-supported:IV',
             'm=video 0 RTP/AVP 96', 'a=control:trackID=0', 'a=framerate:25.000000', 'a=rtpmap:96 H264/90000',
             'a=fmtp:96 packetization-mode=1;profile-level-id={profile};sprop-parameter-sets={sprop}',
             'a=recvonly', 'm=audio 0 RTP/AVP 8', 'a=control:trackID=1', 'a=rtpmap:8 PCMA/8000', 'a=recvonly',
             'm=application 0 RTP/AVP 107', 'a=control:trackID=4', 'a=rtpmap:107 vnd.onvif.metadata/90000',
             'a=recvonly'],
        tracks={'trackID=0': ('video', 96, None), 'trackID=1': ('audio', 8, 'alaw'),
                'trackID=4': ('application', 107, None)},
    ),
    # Folded header values (RFC 2326 section 4.2 takes RFC 2616's LWS: a line that starts with a
    # blank continues the previous one), header names in other cases and no blank after the
    # colon. The reply texts are those of the gortsplib server in mediamtx issue 2908.
    'folded_headers': dict(
        path='/mystream',
        server='gortsplib',
        fold=True,
        headers_describe=['cseq:{cseq_value}', 'content-base:   {url}/', 'Content-Length:{length}',
                          'Content-Type:\r\n application/sdp', 'Server:\r\n\tgortsplib'],
        cseq='CSeq',
        sdp=['v=0', 'o=- 0 0 IN IP4 127.0.0.1', 's=Stream', 'c=IN IP4 0.0.0.0', 't=0 0',
             'm=video 0 RTP/AVP 96', 'a=control:trackID=0', 'a=rtpmap:96 H264/90000',
             'a=fmtp:96 packetization-mode=1; sprop-parameter-sets={sprop}; profile-level-id={profile}',
             'm=audio 0 RTP/AVP 8', 'a=control:trackID=1', 'a=rtpmap:8 PCMA/8000'],
        tracks={'trackID=0': ('video', 96, None), 'trackID=1': ('audio', 8, 'alaw')},
        setup_style='folded',
    ),
    # IPv6 loopback: the gortsplib reply texts of mediamtx issue 2908 on [::1].
    'ipv6': dict(
        path='/mystream',
        ipv6=True,
        server='gortsplib',
        headers_describe=['{cseq}', 'Content-Base: {url}/', 'Content-Length: {length}',
                          'Content-Type: application/sdp', 'Server: gortsplib'],
        cseq='CSeq',
        sdp=['v=0', 'o=- 0 0 IN IP6 ::1', 's=Stream', 'c=IN IP6 ::', 't=0 0',
             'm=video 0 RTP/AVP 96', 'a=control:trackID=0', 'a=rtpmap:96 H264/90000',
             'a=fmtp:96 packetization-mode=1; sprop-parameter-sets={sprop}; profile-level-id={profile}',
             'm=audio 0 RTP/AVP 8', 'a=control:trackID=1', 'a=rtpmap:8 PCMA/8000'],
        tracks={'trackID=0': ('video', 96, None), 'trackID=1': ('audio', 8, 'alaw')},
        setup_style='gortsplib',
    ),
    # Credentials given only in the address (percent-encoded there), Digest without qop in the
    # form of the camera in https://github.com/AlexxIT/go2rtc/issues/2232.
    'url_credentials': dict(
        path='/Streaming/Channels/101',
        auth=dict(scheme='Digest', realm='b4a38201a73f', nonces=['739ee6c7ea93532ef87d5f319b155537'],
                  challenges=['WWW-Authenticate: Digest realm="b4a38201a73f", nonce="{nonce}", stale="FALSE"',
                              'WWW-Authenticate: Basic realm="b4a38201a73f"',
                              'Date:  Sat, Apr 25 2026 00:05:48 GMT']),
        headers_describe=['{cseq}', 'Content-Type: application/sdp', 'Content-Base: {url}/',
                          'Content-Length: {length}'],
        cseq='CSeq',
        sdp=['v=0', 'o=- 1534930022996637 1534930022996637 IN IP4 192.168.1.4', 's=Media Presentation',
             'e=NONE', 't=0 0', 'a=control:{url}/',
             'm=video 0 RTP/AVP 96', 'c=IN IP4 0.0.0.0', 'a=recvonly', 'a=control:{url}/trackID=1',
             'a=rtpmap:96 H264/90000',
             'a=fmtp:96 profile-level-id={profile}; packetization-mode=1; sprop-parameter-sets={sprop}',
             'm=audio 0 RTP/AVP 8', 'c=IN IP4 0.0.0.0', 'a=recvonly', 'a=control:{url}/trackID=2',
             'a=rtpmap:8 PCMA/8000'],
        tracks={'trackID=1': ('video', 96, None), 'trackID=2': ('audio', 8, 'alaw')},
    ),
    # A camera of another kind: the Server banner and the Digest challenge (no blank after the
    # colon, two after "Digest", header "Cseq") as published in https://mo4tech.com/?p=122880.
    # It does not speak the line protocol; a registration there is answered as LIVE555 answers
    # an unknown request ("400 Bad Request").
    'other_camera_banner': dict(
        path='/11',
        server='HiIpcam/V100R003 VodServer/1.0.0',
        auth=dict(scheme='Digest', realm='HipcamRealServer', nonces=['3b27a446bfa49b0c48c3edb83139543d'],
                  challenges=['WWW-Authenticate:Digest  realm="HipcamRealServer", nonce="{nonce}"']),
        headers_describe=['Server: HiIpcam/V100R003 VodServer/1.0.0', '{cseq}', 'Content-Type: application/sdp',
                          'Content-Length: {length}'],
        cseq='Cseq',
        sdp=['v=0', 'o=StreamingServer 3331435948 1116907222000 IN IP4 192.168.1.10', 's=11', 'c=IN IP4 0.0.0.0',
             't=0 0', 'a=control:*', 'm=video 0 RTP/AVP 96', 'a=control:trackID=0', 'a=rtpmap:96 H264/90000',
             'a=fmtp:96 profile-level-id={profile};sprop-parameter-sets={sprop};packetization-mode=1',
             'm=audio 0 RTP/AVP 8', 'a=control:trackID=1', 'a=rtpmap:8 PCMA/8000/1'],
        tracks={'trackID=0': ('video', 96, None), 'trackID=1': ('audio', 8, 'alaw')},
        setup_style='hipcam',
    ),
}

# Restreaming servers keep the last group of pictures and send it the moment PLAY is answered, so
# the reply and tens of kilobytes of interleaved frames come in one segment. Over both transports,
# with the description of the TCP-only case.
CASES['gop_burst'] = dict(CASES['tcp_only'], path='/mystream', server='', transports=('udp', 'tcp'),
                          headers_describe=['{cseq}', 'Content-Base: {url}/', 'Content-Length: {length}',
                                            'Content-Type: application/sdp'],
                          burst_pictures=25)
del CASES['gop_burst']['unsupported']

AUTH_METHODS_DEFAULT = ('DESCRIBE', 'SETUP', 'PLAY', 'TEARDOWN', 'GET_PARAMETER', 'SET_PARAMETER', 'PAUSE')

# ---------------------------------------------------------------------------------------------
# Media: the clip as RTP packets.
# ---------------------------------------------------------------------------------------------


def split_nals(data):
    starts = []
    i = data.find(b'\x00\x00\x01')
    while i >= 0:
        starts.append(i + 3)
        i = data.find(b'\x00\x00\x01', i + 3)
    nals = []
    for k, s in enumerate(starts):
        end = starts[k + 1] - 3 if k + 1 < len(starts) else len(data)
        nal = data[s:end]
        while nal.endswith(b'\x00'):
            nal = nal[:-1]
        if nal:
            nals.append(nal)
    return nals


class Clip:
    def __init__(self, directory):
        with open(os.path.join(directory, 'clip.h264'), 'rb') as f:
            nals = split_nals(f.read())
        self.sps = next(n for n in nals if n[0] & 0x1F == 7)
        self.pps = next(n for n in nals if n[0] & 0x1F == 8)
        self.pictures = []
        current = []
        for nal in nals:
            if nal[0] & 0x1F == 9:  # access unit delimiter: a new picture
                if current:
                    self.pictures.append(current)
                current = []
            else:
                current.append(nal)
        if current:
            self.pictures.append(current)
        self.audio = {}
        for name in ('alaw', 'mulaw', 'g726le', 'g726be'):
            path = os.path.join(directory, 'tone.' + name)
            if os.path.exists(path):
                with open(path, 'rb') as f:
                    self.audio[name] = f.read()

    def sprop(self):
        return (base64.b64encode(self.sps).decode() + ',' + base64.b64encode(self.pps).decode())

    def profile(self):
        return self.sps[1:4].hex().upper()


def rtp_header(pt, marker, seq, ts, ssrc):
    return bytes([0x80, (0x80 if marker else 0) | pt]) + (seq & 0xFFFF).to_bytes(2, 'big') + \
        (ts & 0xFFFFFFFF).to_bytes(4, 'big') + ssrc.to_bytes(4, 'big')


def h264_payloads(picture, mtu=1400):
    out = []
    for n, nal in enumerate(picture):
        last_nal = n == len(picture) - 1
        if len(nal) <= mtu:
            out.append((nal, last_nal))
            continue
        indicator = (nal[0] & 0xE0) | 28
        body = nal[1:]
        pos = 0
        while pos < len(body):
            chunk = body[pos:pos + mtu]
            start = pos == 0
            pos += len(chunk)
            end = pos >= len(body)
            header = (0x80 if start else 0) | (0x40 if end else 0) | (nal[0] & 0x1F)
            out.append((bytes([indicator, header]) + chunk, last_nal and end))
    return out


# Bytes of 20 ms of each tone (160 samples).
AUDIO_CHUNK = {'alaw': 160, 'mulaw': 160, 'g726le': 80, 'g726be': 80}


class Streamer(threading.Thread):
    """Sends the clip's pictures and tone of one session until stopped."""

    def __init__(self, clip, fps, tracks, send):
        super().__init__(daemon=True)
        self.clip, self.fps, self.tracks, self.send = clip, fps, tracks, send
        self.stop_event = threading.Event()
        self.state = {}
        for t in self.tracks:
            self.state[t['name']] = dict(seq=random.randint(0, 65535), ts=random.randint(0, 1 << 31),
                                         ssrc=random.randint(1, 0xFFFFFFFF))
        self.first_picture = 0

    def burst(self, pictures):
        """The first pictures at once, as packets (before the thread starts)."""
        packets = []
        for picture in range(pictures):
            for t in self.tracks:
                if t['kind'] != 'video':
                    continue
                s = self.state[t['name']]
                for payload, marker in h264_payloads(self.clip.pictures[picture % len(self.clip.pictures)]):
                    packets.append((t, rtp_header(t['pt'], marker, s['seq'], s['ts'], s['ssrc']) + payload))
                    s['seq'] += 1
                s['ts'] += 90000 // self.fps
        self.first_picture = pictures
        return packets

    def run(self):
        state = self.state
        picture = self.first_picture
        audio_pos = 0
        start = time.monotonic()
        next_video = start
        next_audio = start
        try:
            while not self.stop_event.is_set():
                now = time.monotonic()
                if now >= next_video:
                    for t in self.tracks:
                        if t['kind'] != 'video':
                            continue
                        s = state[t['name']]
                        for payload, marker in h264_payloads(self.clip.pictures[picture % len(self.clip.pictures)]):
                            self.send(t, rtp_header(t['pt'], marker, s['seq'], s['ts'], s['ssrc']) + payload)
                            s['seq'] += 1
                        s['ts'] += 90000 // self.fps
                    picture += 1
                    next_video += 1.0 / self.fps
                if now >= next_audio:
                    for t in self.tracks:
                        if t['kind'] != 'audio' or t['codec'] not in self.clip.audio:
                            continue
                        s = state[t['name']]
                        data = self.clip.audio[t['codec']]
                        size = AUDIO_CHUNK[t['codec']]
                        off = audio_pos * size % len(data)
                        chunk = data[off:off + size]
                        self.send(t, rtp_header(t['pt'], False, s['seq'], s['ts'], s['ssrc']) + chunk)
                        s['seq'] += 1
                        s['ts'] += 160
                    audio_pos += 1
                    next_audio += 0.020
                wait = min(next_video, next_audio) - time.monotonic()
                if wait > 0:
                    self.stop_event.wait(wait)
        except OSError:
            pass

    def stop(self):
        self.stop_event.set()


# ---------------------------------------------------------------------------------------------
# Authentication as the case's camera checks it.
# ---------------------------------------------------------------------------------------------


def parse_auth_params(text):
    params = {}
    i = 0
    while i < len(text):
        while i < len(text) and text[i] in ' ,\t':
            i += 1
        eq = text.find('=', i)
        if eq < 0:
            break
        key = text[i:eq].strip().lower()
        i = eq + 1
        if i < len(text) and text[i] == '"':
            end = text.find('"', i + 1)
            if end < 0:
                end = len(text)
            params[key] = text[i + 1:end]
            i = end + 1
        else:
            end = text.find(',', i)
            if end < 0:
                end = len(text)
            params[key] = text[i:end].strip()
            i = end
    return params


class Authenticator:
    def __init__(self, rules, user, password):
        self.rules = rules or {}
        self.user, self.password = user, password
        self.nonce_index = 0
        self.stale_pending = len(self.rules.get('nonces', [])) > 1
        self.accepted = 0

    def required(self, method):
        if not self.rules:
            return False
        if method == 'OPTIONS':
            return bool(self.rules.get('options'))
        return method in self.rules.get('methods', AUTH_METHODS_DEFAULT)

    def challenge_lines(self, stale=False):
        nonces = self.rules.get('nonces', [''])
        return [c.format(nonce=nonces[self.nonce_index], stale='TRUE' if stale else 'FALSE')
                for c in self.rules['challenges']]

    def hash(self, text):
        algorithm = self.rules.get('algorithm', 'MD5')
        h = hashlib.sha256() if algorithm.startswith('SHA-256') else hashlib.md5()
        h.update(text.encode('utf-8'))
        return h.hexdigest()

    def check(self, method, header):
        """'ok', 'stale' or 'no'."""
        if not header:
            return 'no'
        scheme, _, rest = header.strip().partition(' ')
        if scheme.lower() != self.rules['scheme'].lower():
            return 'no'
        if scheme.lower() == 'basic':
            try:
                given = base64.b64decode(rest.strip()).decode('utf-8')
            except (ValueError, UnicodeDecodeError):
                return 'no'
            return 'ok' if given == self.user + ':' + self.password else 'no'
        p = parse_auth_params(rest)
        realm = self.rules['realm']
        nonce = self.rules['nonces'][self.nonce_index]
        if p.get('username') != self.user or p.get('realm') != realm:
            return 'no'
        algorithm = self.rules.get('algorithm', 'MD5')
        if p.get('algorithm', 'MD5').lower() != algorithm.lower() and 'algorithm' in self.rules:
            return 'no'
        ha1 = self.hash('%s:%s:%s' % (self.user, realm, self.password))
        if algorithm.lower().endswith('-sess'):
            ha1 = self.hash('%s:%s:%s' % (ha1, p.get('nonce', ''), p.get('cnonce', '')))
        ha2 = self.hash('%s:%s' % (method, p.get('uri', '')))
        if self.rules.get('qop'):
            if p.get('qop') != 'auth' or 'nc' not in p or 'cnonce' not in p:
                return 'no'
            expected = self.hash('%s:%s:%s:%s:%s:%s' % (ha1, p.get('nonce', ''), p['nc'], p['cnonce'], 'auth', ha2))
        else:
            expected = self.hash('%s:%s:%s' % (ha1, p.get('nonce', ''), ha2))
        if p.get('response', '').lower() != expected:
            return 'no'
        if p.get('nonce') != nonce:
            return 'no'
        if self.stale_pending and self.accepted > 0:
            # The nonce expires after its first use: the next answer with it is stale.
            self.stale_pending = False
            self.nonce_index += 1
            return 'stale'
        self.accepted += 1
        return 'ok'


# ---------------------------------------------------------------------------------------------
# The RTSP side.
# ---------------------------------------------------------------------------------------------


def join_control(base, control):
    """The two forms clients build a track address in: RFC 3986 resolution, and the base with a
    slash and the control appended (what most clients do with a base that has a query)."""
    if control.startswith('rtsp://'):
        return {control}
    forms = {urllib.parse.urljoin(base, control)}
    forms.add(base.rstrip('/') + '/' + control)
    return forms


def path_of(url):
    parts = urllib.parse.urlsplit(url)
    return parts.path + ('?' + parts.query if parts.query else '')


def strip_userinfo(url):
    parts = urllib.parse.urlsplit(url)
    host = parts.netloc.rpartition('@')[2]
    return urllib.parse.urlunsplit((parts.scheme, host, parts.path, parts.query, parts.fragment))


class Handler(socketserver.BaseRequestHandler):
    def setup(self):
        self.case = self.server.case
        self.write_lock = threading.Lock()
        self.auth = self.server.make_authenticator()
        self.session = None
        self.setups = []
        self.streamer = None
        self.udp_sockets = []
        self.rtcp_seen = False
        self.request_url = None
        self.user_agent = '-'

    def finish(self):
        if self.streamer:
            self.streamer.stop()
            self.streamer.join(2)
        for s in self.udp_sockets:
            s.close()

    def write(self, data):
        with self.write_lock:
            self.request.sendall(data)

    def handle(self):
        try:
            self.serve()
        except OSError:
            pass  # the client went away

    def serve(self):
        buf = b''
        conn = self.request
        conn.settimeout(None)
        while not self.server.quit.is_set():
            r, _, _ = select.select([conn], [], [], 0.5)
            if not r:
                continue
            try:
                data = conn.recv(65536)
            except OSError:
                return
            if not data:
                return
            buf += data
            while buf:
                if buf[0:1] == b'$':
                    if len(buf) < 4:
                        break
                    size = int.from_bytes(buf[2:4], 'big')
                    if len(buf) < 4 + size:
                        break
                    if buf[1] % 2 == 1 and not self.rtcp_seen:
                        self.rtcp_seen = True
                        emit('RTCP tcp ' + self.user_agent)
                    buf = buf[4 + size:]
                    continue
                if buf.startswith(b'CMD:'):
                    emit('MCTP ' + buf.split(b'\n', 1)[0].decode('latin-1').strip())
                    # As LIVE555 answers a request it cannot parse.
                    self.write(b'RTSP/1.0 400 Bad Request\r\n' + LIVE555_DATE.encode() +
                               b'\r\nAllow: OPTIONS, DESCRIBE, SETUP, TEARDOWN, PLAY, PAUSE, GET_PARAMETER, '
                               b'SET_PARAMETER\r\n\r\n')
                    return
                end = buf.find(b'\r\n\r\n')
                if end < 0:
                    if len(buf) > 65536:
                        return
                    break
                head = buf[:end].decode('latin-1')
                lines = head.split('\r\n')
                headers = {}
                for line in lines[1:]:
                    name, _, value = line.partition(':')
                    headers[name.strip().lower()] = value.strip()
                length = int(headers.get('content-length', '0') or 0)
                if len(buf) < end + 4 + length:
                    break
                buf = buf[end + 4 + length:]
                parts = lines[0].split(' ')
                if len(parts) != 3:
                    self.write(b'RTSP/1.0 400 Bad Request\r\n\r\n')
                    return
                if not self.on_request(parts[0], parts[1], headers):
                    return

    # -- replies ------------------------------------------------------------------------------

    def cseq_line(self, headers):
        return '%s: %s' % (self.case.get('cseq', 'CSeq'), headers.get('cseq', '0'))

    def send_reply(self, method, code, reason, lines, body=b'', split=False):
        emit('STATUS %d %s' % (code, method))
        text = 'RTSP/1.0 %d %s\r\n' % (code, reason) + ''.join(l + '\r\n' for l in lines) + '\r\n'
        if split:
            self.write(text.encode('latin-1'))
            time.sleep(0.05)
            self.write(body)
        else:
            self.write(text.encode('latin-1') + body)

    def server_lines(self):
        return ['Server: ' + self.case['server']] if self.case.get('server') else []

    def on_request(self, method, url, headers):
        emit('REQUEST %s %s' % (method, url))
        self.user_agent = headers.get('user-agent', self.user_agent)
        case = self.case
        cseq = self.cseq_line(headers)
        if self.auth.required(method):
            verdict = self.auth.check(method, headers.get('authorization'))
            if verdict != 'ok':
                self.send_reply(method, 401, 'Unauthorized',
                                self.server_lines() + [cseq] + self.auth.challenge_lines(stale=verdict == 'stale'))
                return True
        if method == 'OPTIONS':
            if case.get('fold'):
                lines = ['cseq:' + headers.get('cseq', '0'),
                         'Public: DESCRIBE, ANNOUNCE, SETUP, PLAY, RECORD,\r\n PAUSE, GET_PARAMETER, TEARDOWN'] + \
                    self.server_lines()
            else:
                lines = [cseq, 'Public: OPTIONS, DESCRIBE, SETUP, TEARDOWN, PLAY, PAUSE, GET_PARAMETER, SET_PARAMETER'] + \
                    self.server_lines()
            self.send_reply(method, 200, 'OK', lines)
            return True
        if method == 'DESCRIBE':
            return self.on_describe(url, headers)
        if method == 'SETUP':
            return self.on_setup(url, headers)
        if method in ('PLAY', 'GET_PARAMETER', 'SET_PARAMETER', 'TEARDOWN', 'PAUSE'):
            given = headers.get('session', '').split(';')[0].strip()
            if self.session is None or given != self.session:
                self.send_reply(method, 454, 'Session Not Found', [cseq] + self.server_lines())
                return True
            if method == 'PLAY':
                return self.on_play(url, headers)
            if method == 'TEARDOWN':
                if self.streamer:
                    self.streamer.stop()
                self.send_reply(method, 200, 'OK', [cseq] + self.server_lines())
                return True
            self.send_reply(method, 200, 'OK', [cseq, 'Session: ' + self.session] + self.server_lines())
            return True
        self.send_reply(method, 405, 'Method Not Allowed', [cseq])
        return True

    def base_url(self):
        return self.request_url.rstrip('/')

    def on_describe(self, url, headers):
        case = self.case
        url = strip_userinfo(url)
        if path_of(url).rstrip('/') != case['path'].rstrip('/') and not (case['path'] == '/' and path_of(url) == ''):
            self.send_reply('DESCRIBE', 404, 'Not Found', [self.cseq_line(headers)] + self.server_lines())
            return True
        self.request_url = url
        clip = self.server.clip
        fields = dict(url=self.base_url(), sprop=clip.sprop(), profile=clip.profile())
        body = ('\r\n'.join(l.format(**fields) for l in case['sdp']) + '\r\n').encode('latin-1')
        lines = []
        for h in case['headers_describe']:
            if h == '{cseq}':
                lines.append(self.cseq_line(headers))
            else:
                lines.append(h.format(length=len(body), cseq_value=headers.get('cseq', '0'), **fields))
        self.send_reply('DESCRIBE', 200, 'OK', lines, body, split=case.get('split_describe', False))
        return True

    def content_base(self):
        for h in self.case['headers_describe']:
            name, _, value = h.partition(':')
            if name.strip().lower() == 'content-base':
                return value.strip().format(url=self.base_url())
        return self.base_url()

    def find_track(self, url):
        url = strip_userinfo(url)
        bases = {self.content_base(), self.base_url()}
        for control, (kind, pt, codec) in self.case['tracks'].items():
            for base in bases:
                c = control
                for line in self.case['sdp']:
                    if line.startswith('a=control:') and line.endswith(control):
                        c = line[len('a=control:'):].format(url=self.base_url())
                for form in join_control(base, c):
                    if path_of(form) == path_of(url):
                        return dict(name=control, kind=kind, pt=pt, codec=codec)
        return None

    def on_setup(self, url, headers):
        case = self.case
        cseq = self.cseq_line(headers)
        track = self.find_track(url) if self.request_url else None
        if track is None:
            self.send_reply('SETUP', 404, 'Not Found', [cseq] + self.server_lines())
            return True
        transport = headers.get('transport', '')
        tcp = 'interleaved=' in transport or '/TCP' in transport.upper()
        allowed = case.get('transports', ('udp', 'tcp'))
        if self.session is None:
            self.session = case.get('session') or ('%08X' % random.randint(0x10000000, 0xFFFFFFFF))
        if self.session is not None and headers.get('session') and \
                headers['session'].split(';')[0].strip() != self.session:
            self.send_reply('SETUP', 454, 'Session Not Found', [cseq] + self.server_lines())
            return True
        if ('tcp' if tcp else 'udp') not in allowed:
            text = case.get('unsupported', 'RTSP/1.0 461 Unsupported Transport\r\n{cseq}\r\n\r\n')
            emit('STATUS 461 SETUP')
            self.write(text.format(cseq=cseq, session=self.session).encode('latin-1'))
            return True
        params = dict(p.partition('=')[::2] for p in transport.split(';'))
        if tcp:
            ch = params.get('interleaved', '%d-%d' % (2 * len(self.setups), 2 * len(self.setups) + 1))
            track['channel'] = int(ch.split('-')[0])
            reply_transport = 'RTP/AVP/TCP;unicast;interleaved=%s' % ch
        else:
            cp = params.get('client_port', '')
            try:
                rtp_port = int(cp.split('-')[0])
            except ValueError:
                self.send_reply('SETUP', 400, 'Bad Request', [cseq])
                return True
            rtp, rtcp = self.bind_udp_pair()
            track['udp'] = rtp
            track['dest'] = (self.client_address[0], rtp_port)
            self.watch_rtcp(rtcp)
            sp = rtp.getsockname()[1]
            reply_transport = 'RTP/AVP;unicast;client_port=%s;server_port=%d-%d' % (cp, sp, sp + 1)
        track['tcp'] = tcp
        self.setups = [t for t in self.setups if t['name'] != track['name']] + [track]
        style = case.get('setup_style', 'hik')
        sess = self.session + ('' if style == 'hipcam' else ';timeout=60')
        if style == 'live555':
            lines = [cseq, LIVE555_DATE, 'Transport: %s;ssrc=5BA4E8C3' % reply_transport, 'Session: ' + sess]
        elif style == 'gortsplib':
            lines = [cseq, 'Server: gortsplib', 'Session: ' + sess, 'Transport: ' + reply_transport]
        elif style == 'folded':
            lines = ['CSEQ:' + headers.get('cseq', '0'), 'server:\r\n gortsplib', 'session:  ' + sess,
                     'transport:' + reply_transport]
        elif style == 'hipcam':
            lines = ['Server: ' + case['server'], cseq, 'Session: ' + sess,
                     'Transport: ' + reply_transport, 'Cache-Control: no-cache']
        else:
            lines = [cseq, 'Session: ' + sess, 'Transport: ' + reply_transport,
                     'Date:  Tue, Dec 21 2021 12:08:36 GMT']
        self.send_reply('SETUP', 200, 'OK', lines)
        return True

    def bind_udp_pair(self):
        family = socket.AF_INET6 if self.case.get('ipv6') else socket.AF_INET
        host = '::1' if self.case.get('ipv6') else '127.0.0.1'
        for _ in range(200):
            port = random.randrange(20000, 60000, 2)
            a = socket.socket(family, socket.SOCK_DGRAM)
            b = socket.socket(family, socket.SOCK_DGRAM)
            try:
                a.bind((host, port))
                b.bind((host, port + 1))
            except OSError:
                a.close()
                b.close()
                continue
            self.udp_sockets += [a, b]
            return a, b
        raise OSError('no UDP port pair')

    def watch_rtcp(self, sock):
        def run():
            try:
                while not self.server.quit.is_set():
                    r, _, _ = select.select([sock], [], [], 0.5)
                    if r:
                        sock.recv(2048)
                        if not self.rtcp_seen:
                            self.rtcp_seen = True
                            emit('RTCP udp ' + self.user_agent)
            except (OSError, ValueError):
                pass
        threading.Thread(target=run, daemon=True).start()

    def on_play(self, url, headers):
        cseq = self.cseq_line(headers)
        if not self.setups:
            self.send_reply('PLAY', 455, 'Method Not Valid in This State', [cseq])
            return True
        style = self.case.get('setup_style', 'hik')
        lines = [cseq, 'Session: ' + self.session] + self.server_lines()
        if style == 'live555':
            lines.insert(1, LIVE555_DATE)
            lines.append('Range: npt=0.000-')
        if self.streamer:
            self.streamer.stop()

        def frame(track, packet):
            return b'$' + bytes([track['channel']]) + len(packet).to_bytes(2, 'big') + packet

        def send(track, packet):
            if track['tcp']:
                self.write(frame(track, packet))
            else:
                try:
                    track['udp'].sendto(packet, track['dest'])
                except ConnectionRefusedError:
                    pass  # nobody listening yet
        self.streamer = Streamer(self.server.clip, self.server.fps, list(self.setups), send)
        burst = self.case.get('burst_pictures', 0)
        if burst and self.setups[0]['tcp']:
            emit('STATUS 200 PLAY')
            text = 'RTSP/1.0 200 OK\r\n' + ''.join(l + '\r\n' for l in lines) + '\r\n'
            frames = b''.join(frame(t, p) for t, p in self.streamer.burst(burst))
            self.write(text.encode('latin-1') + frames)
            emit('BURST %d' % len(frames))
        else:
            self.send_reply('PLAY', 200, 'OK', lines)
        emit('PLAYING %s %s' % ('tcp' if self.setups[0]['tcp'] else 'udp',
                                ','.join(t['kind'] for t in self.setups)))
        self.streamer.start()
        return True


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, case, clip, fps, user, password):
        self.address_family = socket.AF_INET6 if case.get('ipv6') else socket.AF_INET
        self.case, self.clip, self.fps, self.user, self.password = case, clip, fps, user, password
        self.quit = threading.Event()
        super().__init__(('::1' if case.get('ipv6') else '127.0.0.1', 0), Handler)

    def make_authenticator(self):
        return Authenticator(self.case.get('auth'), self.user, self.password)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('case', choices=sorted(CASES))
    ap.add_argument('--clip-dir', required=True)
    ap.add_argument('--fps', type=int, default=25)
    ap.add_argument('--user', default='admin')
    ap.add_argument('--password', default='admin')
    args = ap.parse_args()
    clip = Clip(args.clip_dir)
    server = Server(CASES[args.case], clip, args.fps, args.user, args.password)
    threading.Thread(target=server.serve_forever, kwargs=dict(poll_interval=0.2), daemon=True).start()
    emit('PORT %d' % server.server_address[1])
    try:
        while sys.stdin.read(1):
            pass
    except (OSError, KeyboardInterrupt):
        pass
    server.quit.set()
    server.shutdown()
    server.server_close()


if __name__ == '__main__':
    main()
