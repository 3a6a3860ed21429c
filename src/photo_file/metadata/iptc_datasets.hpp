// SPDX-License-Identifier: Apache-2.0
// IPTC as the bytes of its datasets (IIM): found in each container as it stores them, and
// handed to the library untyped, so that each dataset is written back as it was. The library's
// own reading types some datasets (a time, a date, a number) and writes them in its own form:
// a time of "154444" comes back as "154444+0000". The library writes the datasets of record 1
// before those of record 2, as IIM orders them; within a record they keep their order.
#pragma once

#include <string>

#include <exiv2/exiv2.hpp>

#include "photo_file/metadata/metadata_blocks.hpp"

namespace plumo {
namespace metadata_detail {

// The IIM of a Photoshop image-resource block: the data of its IPTC resources (0x0404), joined.
std::string iptc_of_photoshop(const unsigned char* data, size_t size);

// The number of resources of a Photoshop image-resource block other than its IPTC (0x0404): the
// resolution, the IPTC's digest, a thumbnail and the like, which only a JPEG output keeps (as the
// segment it came in). A walk cut short counts what stands before the fault.
size_t photoshop_resources_besides_iptc(const unsigned char* data, size_t size);

// The IIM of a small JPEG that holds the Photoshop APP13 segments of a photograph.
std::string iptc_of_jpeg(const Bytes& jpeg);

// The IIM of a small PNG that holds a photograph's text chunks: a raw profile of IPTC, which
// holds IIM or a Photoshop block.
std::string iptc_of_png(const Bytes& png);

// The IIM of a TIFF's IPTC tag (33723), or else of the IPTC in its Photoshop tag (34377).
std::string iptc_of_tiff(const Exiv2::ExifData& exif, Exiv2::ByteOrder order);

// The datasets of `iim`, each as its bytes; "" for no datasets at all. Bytes before a dataset's
// marker are skipped, and a dataset that runs past the end ends the walk, as the library reads.
Exiv2::IptcData undecoded_iptc(const std::string& iim);

}  // namespace metadata_detail
}  // namespace plumo
