// Everything an application of libvexaapi includes.
#pragma once

#include "vexa/VexaBlob.h"
#include "vexa/VexaClient.h"
#include "vexa/VexaGraph.h"
#include "vexa/VexaInferData.h"
#include "vexa/VexaQuery.h"
#include "vexa/VexaTypes.h"
#include "vexa/VexaVm.h"
